#include <gtest/gtest.h>

#include <string>

#include "app/routers/vod/term_cleaning.h"

namespace zelk::routers::vod {
namespace {

TEST(CleanSearchTerm, LowerCasesFoldsAndRemovesTheEightCharacters) {
  struct Case {
    std::string search_for;
    std::string term;
  };
  const Case cases[] = {
      // Only removed or folded-away characters: nothing is left to search.
      {"...", ""},
      {"(?)", ""},
      {"\xE2\x82\xAC\xE2\x82\xAC", ""},  // €€
      {"\xE2\x80\xA6", ""},              // … decomposes to three full stops
      {"\",:'", ""},
      // Diacritics fold to the base letter, after lower-casing.
      {"A\xC3\xA7\xC3\xA3o", "acao"},    // Ação
      {"\xC3\x80" "B", "ab"},             // ÀB
      {"l'\xC3\xA9t\xC3\xA9", "lete"},   // l'été
      {"a.b.c", "abc"},
      // Compatibility characters become their decomposition; capitals they bring stay.
      {"\xE2\x84\xA2", "TM"},             // ™
      {"\xEF\xAC\x81" "lm", "film"},      // ﬁlm
      {"\xC2\xBD", "12"},                 // ½ gives 1, fraction slash (dropped), 2
      {"\xE2\x85\xAB", "xii"},            // Ⅻ lower-cased first
      {"\xC4\xB0stanbul", "istanbul"},    // İ
      {"a\xC2\xA0" "b", "a b"},           // no-break space is a space
      // No ASCII decomposition: the character disappears.
      {"stra\xC3\x9F" "e", "strae"},      // ß
      {"\xC3\xA6on", "on"},               // æ
      {"\xCE\xA9mega", "mega"},           // Ω
      // White space, hyphens and other punctuation stay; nothing is trimmed.
      {" ab ", " ab "},
      {"a-b c!", "a-b c!"},
      {"[x]*{y}", "[x]*{y}"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Invalid UTF-8 counts as U+FFFD, which disappears.
      {"a\xFF" "b\xC3", "ab"},
      {"MATRIX", "matrix"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_search_term(c.search_for), c.term) << c.search_for;
}

TEST(NonAsciiToAscii, KeepsCaseAndDropsWhatHasNoAsciiForm) {
  EXPECT_EQ(non_ascii_to_ascii("\xC3\x89t\xC3\xA9"), "Ete");  // Été
  EXPECT_EQ(non_ascii_to_ascii("\xEF\xBC\xA1\xEF\xBC\xA2"), "AB");  // fullwidth ＡＢ
  EXPECT_EQ(non_ascii_to_ascii("\xE4\xB8\xAD\xE6\x96\x87"), "");     // 中文
  EXPECT_EQ(non_ascii_to_ascii("plain"), "plain");
}

}  // namespace
}  // namespace zelk::routers::vod
