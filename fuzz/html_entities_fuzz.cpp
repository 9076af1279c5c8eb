// The HTML character reference decoder: valid UTF-8 stays valid, text without
// '&' is left alone, and text escaped the usual ways (named, decimal and
// hexadecimal references) decodes back to itself.
#include <cctype>

#include "app/text/html_entities.h"
#include "app/text/text.h"
#include "fuzz/fuzz_check.h"

namespace {

// Escapes the five markup characters, each of them by a different kind of
// reference.
std::string escape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      // A legacy name, without its ';' where what follows cannot lengthen it ("&ltdot;" is a name).
      case '<':
        out += i + 1 < s.size() && (std::isalnum(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == ';') ? "&lt;"
                                                                                                           : "&lt";
        break;
      case '>':
        out += "&#62;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zelk;
  const std::string_view text = fuzz::as_text(data, size);
  const std::string decoded = text::html_unescape(text);
  if (text::is_valid_utf8(text)) FUZZ_CHECK(text::is_valid_utf8(decoded));
  if (text.find('&') == std::string_view::npos) FUZZ_CHECK(decoded == text);
  FUZZ_CHECK(text::html_unescape(escape(text)) == text);
  return 0;
}
