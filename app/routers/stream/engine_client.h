// The HTTP client towards the streaming engine (libcurl): plain GET, http only, no redirects, no
// proxies, time-outs, capped bodies, one reused connection per calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zelk::stream {

// A transport failure: unreachable, timed out, body over the cap, not an http URL.
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EngineReply {
  long status = 0;
  std::string body;
  std::string content_type;  // the reply's Content-Type, "" when it has none
};

struct EngineOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds timeout{10000};
  std::size_t body_limit = 64 * 1024 * 1024;
};

class EngineClient {
 public:
  explicit EngineClient(EngineOptions options = {});
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  boost::asio::awaitable<EngineReply> get(std::string url) const;

 private:
  EngineOptions options_;
};

}  // namespace zelk::stream
