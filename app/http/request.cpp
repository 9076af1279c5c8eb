/*
 * Holds one received request and answers lookups on it. The constructor takes over the strings and
 * decodes the query once; the lookups then scan small lists in order. They return views into the
 * request's own strings, so a view must not outlive the request.
 */
#include <algorithm>

#include "app/http/http.h"
#include "app/text/text.h"

namespace zelk::http {
namespace {

// Folds ASCII letters only, independent of the locale. The sizes are compared first because
// std::equal reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Decodes one query key or value: '+' is a space, bad escapes stay, invalid UTF-8 is replaced.
std::string decode_query_part(std::string_view part) {
  return text::to_valid_utf8(text::percent_decode(part, /*plus_as_space=*/true));
}

// Splits before decoding, so an escaped '&' or '=' stays part of its text. "a=1&&b&c=x=y" gives a
// "1", b "" and c "x=y".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      items.emplace_back(decode_query_part(item), std::string{});
    } else {
      items.emplace_back(decode_query_part(item.substr(0, eq)), decode_query_part(item.substr(eq + 1)));
    }
  }
  return items;
}

}  // namespace

// query_ is declared after target_ and so initialised after it; raw_query() reads target_, so that
// order must stay.
Request::Request(std::string method, std::string target, HeaderList headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      query_(parse_query(raw_query())) {}

std::string_view Request::path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view Request::raw_query() const {
  std::string_view t = target_;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// Searches from the back so that the last value wins: "a=1&a=2" gives "2".
std::optional<std::string_view> Request::query(std::string_view name) const {
  for (auto it = query_.rbegin(); it != query_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

bool Request::has_query_key(std::string_view name) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// An unknown name gives an empty view. The router binds no empty segment, so the two cannot be
// confused.
std::string_view Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : path_params_) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace zelk::http
