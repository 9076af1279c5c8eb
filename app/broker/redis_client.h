// A Redis client safe for concurrent use: a pool of hiredis connections opened on demand, with AUTH
// and SELECT on connect, time-outs on every call, and commands sent as argv (binary-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::broker {

// A failed command: the store is down or slow, refused the password, answered an error reply, or
// sent text that is not UTF-8. what() never holds a password or a key's value.
struct RedisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  int database = 0;
  std::optional<std::string> password;  // none: no AUTH is sent
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds command_timeout{2000};
  std::size_t max_idle_connections = 64;
};

class RedisClient {
 public:
  explicit RedisClient(Endpoint endpoint, ClientOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }

  // GET: the value as text, or nullopt when the key does not exist.
  std::optional<std::string> get(std::string_view key) const;

  // Several GETs in one round trip (one pipeline on one connection), in order.
  std::vector<std::optional<std::string>> get_many(const std::vector<std::string>& keys) const;

  // SCAN with MATCH pattern (no COUNT, no TYPE) until the cursor ends; calls on_key for every key in
  // the order the store yields them, duplicates included.
  void scan(std::string_view pattern, const std::function<void(std::string_view)>& on_key) const;

  // BRPOP on one list without time-out, on a connection of its own that is kept between calls:
  // returns the popped element. Blocks until an element arrives or the connection fails (RedisError).
  std::string brpop_forever(std::string_view list) const;

  // Any command as argv; for tests and tools (seeding a store). Returns the reply as text where it
  // is one (status, string, integer as decimal), nullopt for nil.
  std::optional<std::string> command(const std::vector<std::string>& argv) const;

  struct Pool;  // the connections; defined with the implementation

 private:
  Endpoint endpoint_;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zelk::broker
