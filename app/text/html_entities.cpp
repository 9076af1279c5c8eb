#include "app/text/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "app/text/text.h"

namespace zelk::text {
namespace {

struct NamedReference {
  std::string_view name;  // with its ';' when the table has it so
  std::string_view text;  // UTF-8
};

constexpr NamedReference kNamedReferences[] = {
#include "app/text/html_entities_table.inc"
};

constexpr std::size_t kMaxNameCodePoints = 32;

// Numeric references to 0x80..0x9F name the Windows-1252 characters; five of them stay as they are.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const NamedReference* find_named(std::string_view name) {
  const auto* first = std::begin(kNamedReferences);
  const auto* last = std::end(kNamedReferences);
  const auto* it = std::lower_bound(first, last, name,
                                    [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != last && it->name == name ? it : nullptr;
}

// The character a numeric reference stands for, after the standard's replacements.
char32_t numeric_replacement(std::uint32_t value) {
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  return value;
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_name_byte(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Decodes the reference whose '&' is at s[amp]; returns the index just past it, or amp when no
// reference starts there (the '&' is then plain text).
std::size_t decode_at(std::string_view s, std::size_t amp, std::string& out) {
  std::size_t i = amp + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_begin = i;
    std::uint32_t value = 0;
    int d;
    while (i < s.size() && (d = digit_value(s[i], hex)) >= 0) {
      // Saturate: every value past 0x10FFFF is replaced the same way.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++i;
    }
    if (i == digits_begin) return amp;
    if (i < s.size() && s[i] == ';') ++i;
    text::append_utf8(out, numeric_replacement(value));
    return i;
  }

  // A name: up to 32 characters that cannot end a reference, then an optional ';'.
  std::size_t code_points = 0;
  std::size_t end = i;
  while (end < s.size() && is_name_byte(s[end])) {
    if (starts_code_point(s[end]) && ++code_points > kMaxNameCodePoints) break;
    ++end;
  }
  if (end == i) return amp;
  if (end < s.size() && s[end] == ';') ++end;
  const std::string_view candidate = s.substr(i, end - i);
  if (const NamedReference* r = find_named(candidate)) {
    out.append(r->text);
    return end;
  }
  // The longest prefix of at least two characters that is a name (only the legacy names without
  // ';' can match), the rest kept as text.
  for (std::size_t len = candidate.size() - 1; len >= 2; --len) {
    if (const NamedReference* r = find_named(candidate.substr(0, len))) {
      out.append(r->text);
      out.append(candidate.substr(len));
      return end;
    }
  }
  out.push_back('&');
  out.append(candidate);
  return end;
}

}  // namespace

std::string html_unescape(std::string_view s) {
  std::size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(copied, amp - copied));
    const std::size_t next = decode_at(s, amp, out);
    if (next == amp) {
      out.push_back('&');
      copied = amp + 1;
    } else {
      copied = next;
    }
    amp = s.find('&', copied);
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace zelk::text
