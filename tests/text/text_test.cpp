/*
 * Table-driven checks of the UTF-8, percent-coding and log-escaping helpers. Inputs are raw bytes,
 * including NUL and malformed sequences, and results are compared exactly. Some tests also feed
 * one helper's output to another: repaired text must pass the strict check, and encoded text must
 * decode back to its input.
 */
#include "app/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zt = zelk::text;

namespace {

using namespace std::string_literals;

struct Utf8Case {
  std::string input;
  bool valid;
  std::string replaced;  // the errors="replace" decoding, re-encoded
};

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, StrictCheckAndMaximalSubpartReplacement) {
  // A truncated sequence that could still have become valid counts as one error, so E2 82 before
  // C3 A9 yields a single U+FFFD and the C3 A9 survives. In E0 80 80 the second byte can never
  // follow E0, so each byte is replaced separately. Rows with a NUL need the s suffix, as a plain
  // literal would end at the NUL when converted to std::string.
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain ascii, long enough for the word loop", true, "plain ascii, long enough for the word loop"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x00\x7F"s, true, "\x00\x7F"s},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {"a\x80z", false, "a" + kFffd + "z"},                                   // lone continuation
      {"\xC0\xAF", false, kFffd + kFffd},                                     // overlong '/'
      {"\xC1\xBF", false, kFffd + kFffd},
      {"\xE0\x80\x80", false, kFffd + kFffd + kFffd},                         // overlong, 3 bytes
      {"\xE0\xA0", false, kFffd},                                             // truncated
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},                         // surrogate D800
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},                                 // U+D7FF
      {"\xF0\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd},             // overlong, 4 bytes
      {"\xF0\x9F\x98", false, kFffd},                                         // truncated emoji
      {"\xF0\x9F\x98x", false, kFffd + "x"},
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},             // above U+10FFFF
      {"\xF5\x80", false, kFffd + kFffd},
      {"\xF8\x88\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd + kFffd},
      {"\xFF\xFE", false, kFffd + kFffd},
      {"\xE2\x82", false, kFffd},                                             // truncated at end
      {"\xE2\x82\xC3\xA9", false, kFffd + "\xC3\xA9"},
      {"0123456789abcdef\xC3", false, "0123456789abcdef" + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt::is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
    EXPECT_EQ(zt::to_valid_utf8(c.input), c.replaced) << testing::PrintToString(c.input);
    EXPECT_TRUE(zt::is_valid_utf8(zt::to_valid_utf8(c.input)));
  }
}

TEST(Percent, DecodeIsLenient) {
  struct Case {
    const char* input;
    bool plus_as_space;
    std::string decoded;
  };
  // A '%' without two hex digits after it is copied and scanning resumes at the next character: in
  // "%%41" the first '%' stays and "%41" becomes 'A'. Plus conversion applies to the raw input
  // only, so "%2B" still yields '+'. Decoded bytes need not be valid UTF-8, as "%FF" shows.
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%2F%2f", false, "//"},
      {"caf%C3%A9", false, "caf\xC3\xA9"},
      {"%zz%", false, "%zz%"},
      {"%4", false, "%4"},
      {"%%41", false, "%A"},
      {"100%", false, "100%"},
      {"%00x", false, "\x00x"s},
      {"%FF", false, "\xFF"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt::percent_decode(c.input, c.plus_as_space), c.decoded) << c.input;
  }
}

TEST(Percent, EncodeKeepsOnlyUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e&f=g+h%", "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\x00\x7F\xFF"s, "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [input, encoded] : cases) {
    EXPECT_EQ(zt::percent_encode(input), encoded);
    // The plus flag is off, though encoded text holds no literal '+': it is written as "%2B".
    EXPECT_EQ(zt::percent_decode(encoded, false), input);
  }
}

TEST(LogEscape, ControlCharactersCannotForgeLines) {
  // Newline, carriage return and tab get short forms; other bytes below 0x20, and 0x7F, become \x
  // with two lowercase hex digits. Space, backslash, quotes and UTF-8 bytes pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ok caf\xC3\xA9 \\ \"", "ok caf\xC3\xA9 \\ \""},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x00\x1b[31m\x7f"s, "\\x00\\x1b[31m\\x7f"},
      {"\x1f ", "\\x1f "},
  };
  for (const auto& [input, escaped] : cases) {
    EXPECT_EQ(zt::escape_for_log(input), escaped);
  }
}

}  // namespace
