// The pattern list of the ranked catalogue search, and a matcher for it that never runs a regular
// expression engine on user input: each pattern is one literal text, two literal texts with a
// bounded gap between them, or a set of literal alternatives, all matched in linear time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::routers::vod {

struct SearchPattern {
  enum class Kind {
    literal,  // `text` itself
    bridged,  // `text`, then 0 to `bridge` characters other than a line feed, then `suffix`
    words,    // any one of `words`; with no word, the empty pattern, which matches at offset 0
  };
  Kind kind = Kind::literal;
  std::string text;
  std::string suffix;
  std::size_t bridge = 0;
  std::vector<std::string> words;
};

// How many characters a looser pattern cuts or bridges for a term of `length` characters:
// 0.29 x length in double precision, rounded to the nearest integer with ties to even.
std::size_t letter_amount_replace(std::size_t length);

// How many blocks of `letters` characters cover a term of `length` characters (rounded up).
std::size_t repeat_amount_regex_test(std::size_t length, std::size_t letters);

// The ordered pattern list for a cleaned term (ASCII, at least two characters): the exact term,
// the term cut short at its end and at its start, the term with one inner block bridged, and for
// a term of several words the alternation of its words of four characters or more. A pattern's
// index in the list enters the rank. Throws std::domain_error for a term too short to cut.
std::vector<SearchPattern> build_search_patterns(std::string_view term);

// A character of the term with a meaning in regular-expression syntax, preceded by a backslash.
std::string escape_pattern_text(std::string_view text);

// The pattern written in regular-expression syntax, every literal part escaped ("ma.{0,2}ix").
std::string pattern_regex_text(const SearchPattern& pattern);

// The pairs of adjacent characters that a folded text holds, as a 512-bit hashed set: a text that
// lacks one pair of a needle cannot contain it, so most searches end before they begin.
class TextSketch {
 public:
  // The sketch that may contain anything.
  static TextSketch all() {
    TextSketch sketch;
    for (std::uint64_t& b : sketch.bits_) b = ~std::uint64_t{0};
    return sketch;
  }
  static TextSketch of(std::string_view folded);
  // Adds the pairs of a short folded text, as merging its sketch would.
  void add(std::string_view folded) {
    for (std::size_t i = 1; i < folded.size(); ++i) {
      const unsigned h = pair_hash(folded[i - 1], folded[i]);
      bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
  }
  void merge(const TextSketch& other) {
    for (std::size_t k = 0; k < 8; ++k) bits_[k] |= other.bits_[k];
  }
  // False when the needle surely does not occur in the text; true when it may.
  bool may_contain(const TextSketch& needle) const {
    std::uint64_t missing = 0;
    for (std::size_t k = 0; k < 8; ++k) missing |= needle.bits_[k] & ~bits_[k];
    return missing == 0;
  }

 private:
  static unsigned pair_hash(char a, char b) {
    return (static_cast<unsigned char>(a) * 709u ^ static_cast<unsigned char>(b) * 313u) & 511u;
  }
  std::uint64_t bits_[8] = {};
};

// A field folded for case-insensitive matching: ASCII letters in lower case, U+212A KELVIN SIGN
// as 'k' and U+017F LONG S as 's' (the simple case folding of the letters that a term can hold),
// other ASCII as it is. Other code points stay as their UTF-8 bytes, or become one 0xFF byte in a
// field that holds one of those two signs; no pattern holds such bytes. The characters of a folded
// text are its bytes other than UTF-8 continuation bytes (see code_points_before).
void fold_for_matching(std::string_view utf8, std::string& out);
// The same into `out`, which has room for utf8.size() bytes; returns the length written.
std::size_t fold_for_matching(std::string_view utf8, char* out);

// The number of characters in the first `offset` bytes of a folded text.
std::size_t code_points_before(std::string_view folded, std::size_t offset);

// A title lower-cased by the Unicode lower-case mapping, one byte per code point of the lower-case
// text: ASCII capitals in lower case, U+212A as 'k', U+0130 as 'i' followed by 0xFF (its lower
// case is two code points), and every other non-ASCII code point as 0xFF.
void lower_for_title_search(std::string_view utf8, std::string& out);

// One pattern prepared for matching folded fields (fold_for_matching), case-insensitively.
class PatternMatcher {
 public:
  explicit PatternMatcher(const SearchPattern& pattern);
  ~PatternMatcher();
  PatternMatcher(PatternMatcher&&) noexcept;
  PatternMatcher& operator=(PatternMatcher&&) noexcept;

  // The offset of the leftmost match in `folded`, in characters, or -1. Linear in the size of
  // `folded`. With the sketch of `folded`, literal parts that cannot occur are not searched.
  std::ptrdiff_t find(std::string_view folded) const;
  std::ptrdiff_t find(std::string_view folded, const TextSketch& sketch) const;

  // False when no text whose sketch is `sketch`, nor any of texts whose sketches were merged into
  // it, can hold a match.
  bool may_match(const TextSketch& sketch) const;

  // No text with fewer characters can match.
  std::size_t min_length() const { return min_length_; }

 private:
  struct WordAutomaton;

  std::ptrdiff_t find_in_bytes(std::string_view folded, const TextSketch& sketch) const;
  std::ptrdiff_t find_bridged(std::string_view folded) const;
  std::ptrdiff_t find_bridged_exhaustive(std::string_view folded, std::size_t from) const;

  SearchPattern::Kind kind_;
  std::string text_, suffix_;
  std::size_t bridge_ = 0;
  std::vector<std::string> words_;
  TextSketch text_sketch_;  // of the literal, or of both parts of a bridged pattern
  std::vector<TextSketch> word_sketches_;
  std::vector<std::uint32_t> text_failure_, suffix_failure_;
  std::unique_ptr<WordAutomaton> automaton_;
  std::size_t min_length_ = 0;
};

}  // namespace zelk::routers::vod
