/*
 * Checks how a search term becomes an ordered list of patterns and how these are found in a field.
 * A field is first folded to lower case, then PatternMatcher searches the folded bytes and returns
 * the leftmost match as an offset in code points, or -1. Fixed tables pin the pattern list, the
 * escaping and the folding. Random terms and fields are then compared with RE2, which runs the
 * text that pattern_regex_text renders for the same pattern, so matcher and rendering must agree.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "app/routers/vod/search_patterns.h"

namespace zelk::routers::vod {
namespace {

// Renders the patterns as regular expression text in the order they were built, so a changed order
// fails as well as a changed pattern.
std::vector<std::string> rendered(std::string_view term) {
  std::vector<std::string> out;
  for (const SearchPattern& p : build_search_patterns(term)) out.push_back(pattern_regex_text(p));
  return out;
}

TEST(SearchPatterns, LetterAmountAndRepeatFollowTheTermLength) {
  struct Case {
    std::size_t length, letters, repeat;
  };
  // The letter amount is 0.29 times the length, rounded to the nearest whole number with ties to
  // even, so 72.5 gives 72. The repeat is the length divided by that amount, rounded up: 13 / 4 is
  // 3.25 and gives 4.
  const Case cases[] = {
      {4, 1, 4},   {5, 1, 5},   {6, 2, 3},   {8, 2, 4},    {9, 3, 3},    {12, 3, 4},  {13, 4, 4},
      {15, 4, 4},  {16, 5, 4},  {22, 6, 4},  {25, 7, 4},   {29, 8, 4},   {32, 9, 4},  {36, 10, 4},
      {39, 11, 4}, {40, 12, 4},
      // 0.29 x 50 is 14.499999999999998 in double precision; 0.29 x 250 is the tie 72.5.
      {50, 14, 4}, {250, 72, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(letter_amount_replace(c.length), c.letters) << c.length;
    EXPECT_EQ(repeat_amount_regex_test(c.length, c.letters), c.repeat) << c.length;
  }
  // A length of 1 gives 0.29, which rounds to 0 letters, and the repeat would then divide by zero.
  // Both the helper and the pattern builder report this as a domain error.
  EXPECT_THROW(repeat_amount_regex_test(1, 0), std::domain_error);
  EXPECT_THROW(build_search_patterns("a"), std::domain_error);
}

TEST(SearchPatterns, BuildsTheOrderedPatternList) {
  struct Case {
    std::string term;
    std::vector<std::string> patterns;
  };
  // The order is the whole term, the term without its last letters, the term without its first
  // letters, the bridged forms, then the words. For terminator the letter amount is 3 and the
  // repeat 4, so the bridges replace letters 4 to 6 and then 7 to 9. With two or more words, those
  // under four letters are left out: "the matrix" keeps only matrix, and "a bc" keeps none, which
  // leaves an empty pattern.
  const Case cases[] = {
      {"matrix", {"matrix", "matr", "trix", "ma.{0,2}ix"}},
      {"star", {"star", "sta", "tar", "s.{0,1}ar", "st.{0,1}r"}},
      {"terminator", {"terminator", "termina", "minator", "ter.{0,3}ator", "termin.{0,3}r"}},
      {"matrix reloaded",
       {"matrix\\ reloaded", "matrix\\ relo", "ix\\ reloaded", "matr.{0,4}eloaded", "matrix\\ r.{0,4}ded",
        "matrix|reloaded"}},
      {"a bc", {"a\\ bc", "a\\ b", "\\ bc", "a.{0,1}bc", "a\\ .{0,1}c", ""}},
      {"hello", {"hello", "hell", "ello", "h.{0,1}llo", "he.{0,1}lo", "hel.{0,1}o"}},
      {"star wars", {"star\\ wars", "star\\ w", "r\\ wars", "sta.{0,3}ars", "star|wars"}},
      {"the matrix", {"the\\ matrix", "the\\ mat", "\\ matrix", "the.{0,3}trix", "the\\ ma.{0,3}x", "matrix"}},
      // Trailing blanks make no empty word, so one word gets no word pattern.
      {"word  ", {"word\\ \\ ", "word", "rd\\ \\ ", "wo.{0,2}\\ \\ "}},
      // Every character with a meaning in the syntax is escaped.
      {"a+b*c?", {"a\\+b\\*c\\?", "a\\+b\\*", "b\\*c\\?", "a\\+.{0,2}c\\?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.term), c.patterns) << c.term;
}

TEST(SearchPatterns, EscapesExactlyThePatternSyntax) {
  // Whitespace is escaped by a backslash before the character itself, so a line feed becomes a
  // backslash and a real line feed, not the letter n.
  EXPECT_EQ(escape_pattern_text("()[]{}?*+-|^$\\.&~# \t\n\r\v\f"),
            "\\(\\)\\[\\]\\{\\}\\?\\*\\+\\-\\|\\^\\$\\\\\\.\\&\\~\\#\\ \\\t\\\n\\\r\\\v\\\f");
  EXPECT_EQ(escape_pattern_text("az09!\"%',/:;<=>@_`"), "az09!\"%',/:;<=>@_`");
}

TEST(FoldForMatching, LowerCasesAndFoldsTheTwoSigns) {
  std::string out;
  fold_for_matching("AbC", out);
  EXPECT_EQ(out, "abc");
  // The same string is passed again: each call replaces its content and does not append.
  fold_for_matching("\xE2\x84\xAA" "elvin \xC5\xBF" "un", out);  // KELVIN SIGN, LONG S
  EXPECT_EQ(out, "kelvin sun");
  // Other code points keep their bytes; continuation bytes are no characters of their own.
  const std::string field = "A\xC3\xA7\xC3\xA3o\n\xF0\x9F\x8E\xAC and MORE THAN SIXTEEN BYTES";  // Ação 🎬
  fold_for_matching(field, out);
  EXPECT_EQ(out, "a\xC3\xA7\xC3\xA3o\n\xF0\x9F\x8E\xAC and more than sixteen bytes");
  EXPECT_EQ(code_points_before(out, 6), 4u);   // "ação" is four characters
  EXPECT_EQ(code_points_before(out, 11), 6u);  // then a line feed and 🎬
  // With one of the two signs, every code point becomes one byte.
  fold_for_matching("\xC3\xA7\xC5\xBF \xE2\x82\xAC", out);  // ç ſ €
  EXPECT_EQ(out, "\xFFs \xFF");
  // The second code point is a combining dot outside ASCII, so it becomes the byte 0xFF. The
  // result has nine characters for the eight of the field, so offsets in it need not be offsets in
  // the field.
  lower_for_title_search("\xC4\xB0stanbul", out);  // İ lower-cases to two code points
  EXPECT_EQ(out, "i\xFFstanbul");
  // This is where the two foldings differ: fold_for_matching turns the long s into a plain s, but
  // here it becomes 0xFF and cannot match an s.
  lower_for_title_search("\xE2\x84\xAA" "EY \xC5\xBF", out);  // long s stays itself in lower case
  EXPECT_EQ(out, "key \xFF");
}

// The matcher expects a field that is already folded, so the folding belongs to each search. The
// pattern is passed unfolded, as the case with the term TM relies on.
std::ptrdiff_t find(const SearchPattern& p, std::string_view field) {
  std::string folded;
  fold_for_matching(field, folded);
  return PatternMatcher(p).find(folded);
}

// Leaves kind at its default, which the matcher must take as a literal.
SearchPattern literal(std::string text) {
  SearchPattern p;
  p.text = std::move(text);
  return p;
}

// Matches the prefix, then at most bridge code points other than a line feed, then the suffix.
SearchPattern bridged(std::string prefix, std::size_t bridge, std::string suffix) {
  SearchPattern p;
  p.kind = SearchPattern::Kind::bridged;
  p.text = std::move(prefix);
  p.bridge = bridge;
  p.suffix = std::move(suffix);
  return p;
}

// Matches any one of the listed words. An empty list stands for the empty pattern, which matches
// at offset 0 even in an empty field.
SearchPattern words(std::vector<std::string> list) {
  SearchPattern p;
  p.kind = SearchPattern::Kind::words;
  p.words = std::move(list);
  return p;
}

TEST(PatternMatcher, FindsTheLeftmostMatchCaseInsensitively) {
  struct Case {
    const char* name;
    SearchPattern pattern;
    std::string field;
    std::ptrdiff_t offset;
  };
  // In the overlapping case, a match from offset 1 would need the b at index 3 or 4, but it is at
  // 5. Offset 2 works: aa, one bridged a, then b. A matcher that jumped past a whole failed prefix
  // could miss such a start.
  const Case cases[] = {
      {"literal", literal("trix"), "The Matrix", 6},
      {"capitals in the term", literal("TM"), "atm", 1},
      {"kelvin sign folds to k", literal("kel"), "\xE2\x84\xAA" "elvin", 0},
      {"long s folds to s", literal("sun"), "\xC5\xBFun", 0},
      {"offsets count code points", literal("o"), "a\xC3\xA7\xC3\xA3o", 3},
      {"no folding of diacritics", literal("acao"), "a\xC3\xA7\xC3\xA3o", -1},
      {"bridge of zero", bridged("ma", 2, "ix"), "maix", 0},
      {"bridge at its limit", bridged("ma", 2, "ix"), "xxmatrix", 2},
      {"bridge too wide", bridged("ma", 2, "ix"), "matrrix", -1},
      {"bridge counts code points", bridged("ma", 2, "ix"), "ma\xC3\xA7\xC3\xA3ix", 0},
      {"no line feed in the bridge", bridged("ma", 2, "ix"), "ma\nrix", -1},
      {"carriage return is bridged", bridged("ma", 2, "ix"), "ma\rrix", 0},
      {"a later prefix succeeds", bridged("ma", 2, "ix"), "ma\nix maaix", 6},
      {"suffix before the prefix only", bridged("ma", 1, "ix"), "ix ma", -1},
      {"overlapping prefixes", bridged("aa", 1, "b"), "aaaaab", 2},
      {"words: leftmost of all", words({"wars", "star"}), "a star wars", 2},
      {"words: none", words({"star", "wars"}), "trek", -1},
      {"empty pattern matches at 0", words({}), "", 0},
      {"many words", words({"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii", "ffffgggg"}),
       "xx ffffgggg hhhh", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.pattern, c.field), c.offset) << c.name;
}

// Our matcher against RE2 (with the pattern text as the patterns render it) on random fields.
TEST(PatternMatcher, AgreesWithARegularExpressionEngine) {
  // The fixed seed repeats the same terms and fields on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const std::vector<std::string> term_alphabet = {"a", "b", "A", "B", " ", "k", "s", ".", "+"};
  const std::vector<std::string> field_alphabet = {"a", "b", "A", "B", " ", "\n", "\r", "k", "s", ".", "+",
                                                   "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9"};
  const auto random_text = [&](std::size_t max_chars, const std::vector<std::string>& alphabet) {
    std::string s;
    const std::size_t n = rng() % (max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string term = random_text(9, term_alphabet);
    // Short terms are skipped, as a term of one letter would make build_search_patterns throw.
    if (term.size() < 4) continue;
    for (const SearchPattern& pattern : build_search_patterns(term)) {
      // With (?i), RE2 also folds the Kelvin sign to k and the long s to s, and its dot does not
      // match a line feed, so both sides follow the same rules.
      const RE2 oracle("(?i)" + pattern_regex_text(pattern));
      ASSERT_TRUE(oracle.ok()) << pattern_regex_text(pattern);
      const PatternMatcher matcher(pattern);
      for (int f = 0; f < 5; ++f) {
        const std::string field = random_text(24, field_alphabet);
        re2::StringPiece match;
        std::ptrdiff_t expected = -1;
        if (oracle.Match(field, 0, field.size(), RE2::UNANCHORED, &match, 1)) {
          // RE2 gives a byte offset; count the code points before it.
          expected = 0;
          for (const char* p = field.data(); p < match.data(); ++p) {
            // Continuation bytes have the form 10xxxxxx and are not counted: é is C3 A9, and only
            // C3 adds one.
            if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++expected;
          }
        }
        std::string folded;
        fold_for_matching(field, folded);
        ASSERT_EQ(matcher.find(folded), expected) << "term [" << term << "] pattern [" << pattern_regex_text(pattern)
                                                  << "] field [" << field << "]";
        ++compared;
      }
    }
  }
  // Guards against a test that passes because nearly all terms were skipped.
  EXPECT_GT(compared, 10000);

  // Many alternatives go through one automaton.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> list;
    // Gives 9 to 14 words. The loop below draws until enough are accepted, since short words and
    // words with a blank are thrown away.
    const std::size_t count = 9 + rng() % 6;
    while (list.size() < count) {
      std::string word = random_text(6, term_alphabet);
      if (word.size() >= 4 && word.find(' ') == std::string::npos) list.push_back(word);
    }
    const SearchPattern pattern = words(list);
    const RE2 oracle("(?i)" + pattern_regex_text(pattern));
    ASSERT_TRUE(oracle.ok());
    const PatternMatcher matcher(pattern);
    for (int f = 0; f < 20; ++f) {
      // Fields use the term alphabet, where each character is one byte, so RE2's byte offset is
      // already the code point offset.
      const std::string field = random_text(40, term_alphabet);
      re2::StringPiece match;
      const std::ptrdiff_t expected = oracle.Match(field, 0, field.size(), RE2::UNANCHORED, &match, 1)
                                          ? match.data() - field.data()
                                          : -1;
      std::string folded;
      fold_for_matching(field, folded);
      ASSERT_EQ(matcher.find(folded), expected) << pattern_regex_text(pattern) << " in [" << field << "]";
    }
  }
}

}  // namespace
}  // namespace zelk::routers::vod
