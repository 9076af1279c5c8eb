// The API's standard JSON answer and the fixed response header set that goes with it. Each router
// module that answers through the builder binds it to its own default media type.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/http/http.h"
#include "app/json/json.h"

namespace zelk::routers {

// The fixed response header set, in the order it is sent. Never changed; every answer gets a copy.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFixedResponseHeaders{{
    {"Cache-Control", "max-age=0, no-cache"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "Accept, Content-Type, Authorization"},
    {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE"},
}};

// A fresh copy of the fixed response header set.
http::HeaderList fixed_response_headers();

// build_response(body = null, status_code = 200): `body` written as compact JSON (null for none),
// the fixed header set, then Content-Type `media_type`. Throws json::EncodeError for a body the
// writer refuses (a non-finite number); the caller decides the answer.
class JsonResponseBuilder {
 public:
  explicit constexpr JsonResponseBuilder(std::string_view media_type) : media_type_(media_type) {}

  http::Response operator()(const json::value& body = nullptr, unsigned status_code = 200) const;

  std::string_view media_type() const { return media_type_; }

 private:
  std::string_view media_type_;
};

// The raw answer with a client cache time chosen by the status ("max-age=10" for 200, else
// "max-age=0, no-cache"), no Content-Type and no other header; an empty body stays empty.
http::Response cache_response(std::string body = {}, unsigned status = 200);

}  // namespace zelk::routers
