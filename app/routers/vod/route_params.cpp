/*
 * Binds path and header values to text and gathers failures instead of stopping at the first. A
 * failed path_int or header records an issue and returns an empty string, so a route must call
 * check() after binding and before using the values. Integers stay decimal strings throughout, so
 * no size can overflow.
 */
#include "app/routers/vod/route_params.h"

#include <algorithm>

namespace zelk::routers::vod {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digits with single underscores between them; the digits alone go to `digits`.
bool take_digits(std::string_view s, std::string& digits) {
  // With the ends ruled out here, the loop only has to reject doubled underscores: "1_000" gives
  // "1000", "1__0" fails.
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  char prev = 0;
  for (const char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

std::optional<std::string> lax_int_decimal(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  std::string digits;
  // Without a dot, substr takes the whole text. The integer part may not be empty, so ".0" fails,
  // while "5." passes because an empty fraction satisfies all_of.
  if (!take_digits(s.substr(0, dot), digits)) return std::nullopt;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; })) return std::nullopt;
  }
  // Keeps at least one digit: "007" loses two characters, and "000" finds no other digit, so the
  // size bound leaves "0". take_digits has ensured that digits is not empty.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (negative && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

std::string header_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string RouteParams::path_int(std::string_view name) {
  const std::string_view value = request_.path_param(name);
  if (std::optional<std::string> decimal = lax_int_decimal(value)) return *decimal;
  issues_.push_back({"int_parsing",
                     {"path", std::string(name)},
                     "Input should be a valid integer, unable to parse string as an integer",
                     json::string(value)});
  return {};
}

std::string RouteParams::header(std::string_view name) {
  if (std::optional<std::string> value = header_opt(name)) return *value;
  // Only an absent header is recorded; one present with an empty value is returned as it is.
  issues_.push_back({"missing", {"header", std::string(name)}, "Field required", nullptr});
  return {};
}

std::optional<std::string> RouteParams::header_opt(std::string_view name) const {
  if (const std::optional<std::string_view> value = request_.header(name)) return header_text(*value);
  return std::nullopt;
}

void RouteParams::check() const {
  if (!issues_.empty()) throw http::ValidationError(issues_);
}

}  // namespace zelk::routers::vod
