/*
 * Compares the output of html_unescape byte for byte with tables of expected text. One table
 * covers where a reference starts and ends, another which code point a number yields; the
 * remaining tests run a whole fragment and a large input. Expected non-ASCII text is spelled as
 * UTF-8 hex escapes.
 */
#include "app/text/html_entities.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelk::text::html_unescape;
using namespace std::string_literals;

TEST(HtmlUnescape, ReferencesAsTheStandardReadsThem) {
  // The longest known name wins: "&notin;" is one reference, while "&notit;" matches only "not"
  // and leaves "it;" as text. Matching starts right after the '&', so an "amp;" behind 31 other
  // letters stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"&amp&lt;&#X41;&#x00041;&#0065;&ampx&;&#;&#65;&lt", "&<AAA&x&;&#;A<"},
      {"&amp;amp;", "&amp;"},  // decoded once, never re-scanned
      {"&#38;amp;", "&amp;"},
      {"&#x;", "&#x;"},
      {"&#", "&#"},
      {"&", "&"},
      {"&&amp;", "&&"},
      {"&AMP", "&"},
      {"&Amp;", "&Amp;"},  // names are case-sensitive
      {"&ampfoo;", "&foo;"},
      {"&notit;", "\xC2\xACit;"},
      {"&notin;", "\xE2\x88\x89"},
      {"&hellip", "&hellip"},  // no legacy form without ';'
      {"&hellip;", "\xE2\x80\xA6"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},  // two code points
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},  // the longest name
      {"&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";"},
      {"&" + std::string(31, 'a') + "amp;", "&" + std::string(31, 'a') + "amp;"},
      {"&ampamp" + std::string(30, 'z') + ";", "&amp" + std::string(30, 'z') + ";"},
      {"&lt\xC3\xA9;", "<\xC3\xA9;"},
      {"&am p", "&am p"},
      {"&lt\r", "<\r"},
      {"a &lt;b&gt; c", "a <b> c"},
      {"no references at all", "no references at all"},
      {"", ""},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(html_unescape(input), output) << input;
  }
}

TEST(HtmlUnescape, NumericReplacements) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Overlong digit runs must end as U+FFFD too, not wrap round to a small value. 0x80 to 0x9F
  // follow windows-1252 where it has a character: 159 is 0x9F and gives U+0178, but 0x81 stays
  // U+0081. In "&#0x41;" the decimal digits stop at 'x', so the value is 0 and "x41;" remains.
  const std::pair<std::string, std::string> cases[] = {
      {"&#0;", fffd},
      {"&#x0;", fffd},
      {"&#xD800;", fffd},
      {"&#xdfff;", fffd},
      {"&#x110000;", fffd},
      {"&#99999999999999999999999;", fffd},
      {"&#xFFFFFFFFFFFFFFFFFFFF", fffd},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#13;", "\r"},
      {"&#x80;", "\xE2\x82\xAC"},
      {"&#x81;", "\xC2\x81"},
      {"&#x82;", "\xE2\x80\x9A"},
      {"&#x8D;&#x8F;&#x90;&#x9D;", "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"&#x9F;", "\xC5\xB8"},
      {"&#xA0;", "\xC2\xA0"},
      {"&#159", "\xC5\xB8"},
      // Kept as their code point (the HTML standard's rule).
      {"&#1;", "\x01"},
      {"&#x7F;", "\x7F"},
      {"&#xFDD0;", "\xEF\xB7\x90"},
      {"&#xFFFE;", "\xEF\xBF\xBE"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#0x41;", fffd + "x41;"},
      {"&#65x", "Ax"},
      {"&#x41g", "Ag"},
      {"&#xe9;&#XE9;&#233;", "\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(html_unescape(input), output) << input;
  }
}

TEST(HtmlUnescape, EscapedDocumentBecomesMarkup) {
  EXPECT_EQ(html_unescape("&lt;tv&gt;&lt;title lang=&quot;pt&quot;&gt;Caf&eacute; &amp;amp; Cia&lt;/title&gt;"),
            "<tv><title lang=\"pt\">Caf\xC3\xA9 &amp; Cia</title>");
}

TEST(HtmlUnescape, LinearOnHostileInput) {
  // Many '&' followed by long unknown names: each is looked up a bounded number of times.
  std::string hostile;
  for (int i = 0; i < 20000; ++i) hostile += "&" + std::string(31, 'q') + "amp";
  // 20000 pieces of 35 bytes make 700,000; an equal size shows that no "amp" inside an unknown
  // name was decoded.
  EXPECT_EQ(html_unescape(hostile).size(), hostile.size());
}

}  // namespace
