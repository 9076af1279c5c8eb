// Parameter binding that the VOD routes need beyond http::Params: an integer path parameter and a
// required header, answered 422 by the framework's rules, and the text form of a header value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/http.h"

namespace zelk::routers::vod {

// An integer text read by the framework's lax rules (white space around, a sign, underscores
// between digits, a fraction of zeros), as plain decimal without a size limit ("007" gives "7",
// "-0" gives "0"); nullopt when the text is no integer.
std::optional<std::string> lax_int_decimal(std::string_view text);

// A header value as text: each byte is one character (ISO-8859-1), written as UTF-8.
std::string header_text(std::string_view raw);

// Collects the failed parameters of a request in the order they are bound; check() throws one
// http::ValidationError listing them all.
class RouteParams {
 public:
  explicit RouteParams(const http::Request& request) : request_(request) {}

  std::string path(std::string_view name) const { return std::string(request_.path_param(name)); }
  // An integer path parameter in plain decimal.
  std::string path_int(std::string_view name);
  // A header by its HTTP name, first occurrence, as text.
  std::string header(std::string_view name);
  std::optional<std::string> header_opt(std::string_view name) const;

  void check() const;

 private:
  const http::Request& request_;
  std::vector<http::ValidationIssue> issues_;
};

}  // namespace zelk::routers::vod
