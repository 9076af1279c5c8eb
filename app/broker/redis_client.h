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

#include <boost/asio/awaitable.hpp>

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
  const Endpoint& endpoint() const;
  boost::asio::awaitable<std::optional<std::string>> get(std::string_view key) const;
  boost::asio::awaitable<std::vector<std::optional<std::string>>> get_many(std::vector<std::string> keys) const;
  boost::asio::awaitable<std::vector<std::string>> scan(std::string pattern) const;
  boost::asio::awaitable<std::optional<std::string>> command(std::vector<std::string> argv) const;
};

class BlockingRedisClient {
 public:
  explicit BlockingRedisClient(Endpoint endpoint, ClientOptions options = {});
  ~BlockingRedisClient();
  const Endpoint& endpoint() const;
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::optional<std::string>> get_many(const std::vector<std::string>& keys) const;
  void scan(std::string_view pattern, const std::function<void(std::string_view)>& on_key) const;
  std::string brpop_forever(std::string_view list) const;
  std::optional<std::string> command(const std::vector<std::string>& argv) const;
};

}  // namespace zelk::broker
