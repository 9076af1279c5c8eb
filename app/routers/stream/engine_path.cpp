#include "app/routers/stream/engine_path.h"

#include <algorithm>

#include "app/http/http.h"
#include "app/json/json.h"
#include "app/routers/stream/host_helpers.h"
#include "app/text/text.h"

namespace zelk::routers::stream {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string engine_host(const core::Settings& settings, const std::string& role) {
  return formatHostIP(settings.CONFS_ENGINE.at(role));
}

std::string engine_url(std::string_view host, int port, std::string_view path) {
  std::string url;
  url.reserve(16 + host.size() + path.size());
  url.append("http://").append(host).append(":").append(std::to_string(port)).append(path);
  return url;
}

bool is_dot_segment(std::string_view value) { return value == "." || value == ".."; }

std::optional<std::string> decimal_form(std::string_view s) {
  // White space around, a sign, digits with single underscores between them, a fraction of zeros.
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; })) return std::nullopt;
    s = s.substr(0, dot);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  char previous = 0;
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (negative && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

void fail_int_path_param(std::string_view name, std::string_view value) {
  throw http::ValidationError({http::ValidationIssue{
      "int_parsing",
      {"path", std::string(name)},
      "Input should be a valid integer, unable to parse string as an integer",
      json::string(text::to_valid_utf8(value)),
  }});
}

}  // namespace zelk::routers::stream
