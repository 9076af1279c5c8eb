// Text utilities shared by every layer: UTF-8 checks, percent-encoding, escaping for logs.
#pragma once

#include <string>
#include <string_view>

namespace zelk::text {

// True when s is valid UTF-8 as Python's strict decoder sees it (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Replaces each invalid UTF-8 sequence by U+FFFD, as Python's errors="replace" does.
std::string to_valid_utf8(std::string_view s);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Each byte as one ISO-8859-1 character, written as UTF-8 (how HTTP header bytes become text).
std::string latin1_to_utf8(std::string_view s);

// Decodes %XX escapes; an invalid escape ("%zz", a lone "%") stays literal. With plus_as_space,
// '+' becomes ' ' (query strings). The result may hold any bytes.
std::string percent_decode(std::string_view s, bool plus_as_space);

// Percent-encodes every byte other than ASCII letters, digits and "-._~" (RFC 3986 unreserved),
// with upper-case hex: the form for one path segment or one query value.
std::string percent_encode(std::string_view s);

// Escapes control characters (below 0x20 and 0x7F) as \n, \r, \t or \xNN so that a value from a
// request cannot forge log lines.
std::string escape_for_log(std::string_view s);

}  // namespace zelk::text
