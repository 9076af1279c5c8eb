// The HTTP client towards the streaming engine, on the event loop of its caller: plain GET over
// HTTP/1.1, http only, no redirects, no proxies, time-outs, capped bodies. Each loop keeps its own
// idle connections per engine host:port and reuses them; nothing waits on a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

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
  std::chrono::milliseconds connect_timeout{2000};  // name look-up and connect of a new connection
  std::chrono::milliseconds timeout{10000};         // the whole call, a retry included
  std::size_t body_limit = 64 * 1024 * 1024;
};

class EngineClient {
 public:
  explicit EngineClient(EngineOptions options = {});

  // GET url on the loop of the awaiting coroutine; any status is a reply, a transport failure
  // throws EngineError. Shared by all loops (thread-safe const). A loop is one thread (or callers
  // on one strand): its idle connections are kept by the loop's execution context.
  boost::asio::awaitable<EngineReply> get(std::string url) const;

 private:
  EngineOptions options_;
};

}  // namespace zelk::stream
