/*
 * Builds two kinds of answer: JSON with its own copy of the fixed headers, and a raw body with
 * just a cache time.
 */
#include "app/routers/build_response.h"

namespace zelk::routers {

http::HeaderList fixed_response_headers() {
  http::HeaderList headers;
  headers.reserve(kFixedResponseHeaders.size());
  for (const auto& [name, value] : kFixedResponseHeaders) headers.emplace_back(name, value);
  return headers;
}

http::Response JsonResponseBuilder::operator()(const json::value& body, unsigned status_code) const {
  // Even a 200 goes out as no-cache here, unlike in cache_response.
  return http::json_response(body, status_code, media_type_, fixed_response_headers());
}

http::Response cache_response(std::string body, unsigned status) {
  // Other success codes, such as 204, are not cached either.
  return http::raw_response(std::move(body), status,
                            {{"Cache-Control", status == 200 ? "max-age=10" : "max-age=0, no-cache"}});
}

}  // namespace zelk::routers
