// Helpers of the live route tests: the answer's headers as the route set them, and a private API
// instance with its own settings that leaves the shared one's log capture in place.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/api_fixture.h"

namespace zelk::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of an answer without the ones the server adds to every answer.
inline Headers route_headers(const HttpReply& reply) {
  Headers out;
  for (const auto& [name, value] : reply.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-length" || lower == "connection") continue;
    out.emplace_back(lower, value);
  }
  return out;
}

// The fixed response header set followed by a content type, header names in lower case.
inline Headers fixed_set_and(const std::string& content_type) {
  return {{"cache-control", "max-age=0, no-cache"},
          {"access-control-allow-origin", "*"},
          {"access-control-allow-headers", "Accept, Content-Type, Authorization"},
          {"access-control-allow-methods", "GET, PUT, POST, DELETE"},
          {"content-type", content_type}};
}

inline Headers only_content_type(const std::string& content_type) { return {{"content-type", content_type}}; }

// An API of its own (other settings, a store to stop) for one suite; the default logger goes back
// to the previous one when it ends.
class PrivateApi {
 public:
  explicit PrivateApi(ApiOptions options = {})
      : previous_logger_(spdlog::default_logger()), api_(std::make_unique<ApiFixture>(std::move(options))) {}
  ~PrivateApi() {
    api_.reset();
    spdlog::set_default_logger(previous_logger_);
  }
  ApiFixture& operator*() { return *api_; }
  ApiFixture* operator->() { return api_.get(); }

 private:
  std::shared_ptr<spdlog::logger> previous_logger_;
  std::unique_ptr<ApiFixture> api_;
};

// Stops a store for one scope and starts it again (empty) at its end.
class StoreDown {
 public:
  explicit StoreDown(RedisServer& server) : server_(server) { server_.stop(); }
  ~StoreDown() { server_.start(); }

 private:
  RedisServer& server_;
};

}  // namespace zelk::testing
