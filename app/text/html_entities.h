// HTML character references (&amp;, &#233;, &#xE9;) decoded as the HTML standard reads them in text.
#pragma once

#include <string>
#include <string_view>

namespace zelk::text {

// Replaces every character reference in one pass, as Python's html.unescape does: named references
// from the full HTML table (the legacy names also without ';', and the longest such name that
// prefixes an unknown one), decimal and hexadecimal references with the standard's replacements
// (NUL, surrogates and values above U+10FFFF become U+FFFD; 0x80 to 0x9F are read as Windows-1252).
// Numeric references to other control characters and to noncharacters keep their code point.
// Text that matches no reference stays as it is; replaced text is never scanned again.
std::string html_unescape(std::string_view s);

}  // namespace zelk::text
