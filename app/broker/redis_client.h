// Our Redis client: RESP over Boost.Asio, one connection per event loop and store, with the commands
// of every coroutine on that loop pipelined on it. AUTH and SELECT on connect, time-outs on connect
// and on every command, commands sent as argv (binary-safe).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::broker {
namespace asio = boost::asio;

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
  // From the moment a command is issued until its reply; BRPOP waits without a time-out.
  std::chrono::milliseconds command_timeout{2000};
  // Commands on the wire at once on one connection, unanswered. Further ones wait in order for
  // their turn (within their own time-out); a GET of several keys is as many commands, and goes
  // out alone when it is larger than the limit.
  std::size_t pipeline_depth = 256;
};

class Connection;  // one connection to one store; defined with the implementation

// A client of one store, shared by every loop of the process (const methods, thread-safe). Each
// awaiting coroutine uses the connection of the loop (io_context) it runs on: one connection per
// loop and store, opened on first use, with the commands of all concurrent requests on that loop
// pipelined on it and answered in order. Must be awaited on an io_context's executor (strand-free;
// a loop is one thread).
//
// A read (get, get_many, scan) that meets a connection found closed, or cut after another
// command's time-out, is sent once more on a fresh connection; command() is never sent twice.
// Destroy the client while its loops run (their connections close) or after they have stopped,
// never while a call of it is in progress.
class RedisClient {
 public:
  explicit RedisClient(Endpoint endpoint, ClientOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const Endpoint& endpoint() const;

  // GET: the value as text, or nullopt when the key does not exist.
  asio::awaitable<std::optional<std::string>> get(std::string_view key) const;

  // Several GETs in one round trip, in order; no keys sends nothing.
  asio::awaitable<std::vector<std::optional<std::string>>> get_many(std::vector<std::string> keys) const;

  // SCAN cursor MATCH pattern (no COUNT, no TYPE) until the cursor ends: the keys in the order the
  // store yields them, duplicates included.
  asio::awaitable<std::vector<std::string>> scan(std::string pattern) const;

  // Any command as argv. Returns the reply as text where it is one (status, string, integer as
  // decimal), the number of elements of an array, nullopt for nil.
  asio::awaitable<std::optional<std::string>> command(std::vector<std::string> argv) const;

  struct Config;    // endpoint, options and the texts derived from them; shared with connections
  struct Tracked;   // the connections this client opened, to close them with it

 private:
  friend class BlockingRedisClient;
  Connection& connection_here(const asio::any_io_executor& executor) const;

  std::shared_ptr<const Config> config_;
  std::uint64_t id_;
  std::unique_ptr<Tracked> tracked_;
};

// The same client for code that runs on plain threads (exporters' pop loop and scrapes, tests,
// tools): owns one background io_context thread; every call blocks until its reply. Never call it
// from a coroutine on a loop.
class BlockingRedisClient {
 public:
  explicit BlockingRedisClient(Endpoint endpoint, ClientOptions options = {});
  ~BlockingRedisClient();
  BlockingRedisClient(const BlockingRedisClient&) = delete;
  BlockingRedisClient& operator=(const BlockingRedisClient&) = delete;

  const Endpoint& endpoint() const { return client_->endpoint(); }

  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::optional<std::string>> get_many(const std::vector<std::string>& keys) const;
  // Calls on_key for every key in the order the store yields them, duplicates included.
  void scan(std::string_view pattern, const std::function<void(std::string_view)>& on_key) const;
  // BRPOP list 0 on a connection of its own, kept between calls: returns the popped element. Waits
  // until an element arrives or the connection fails (RedisError); a BRPOP that may have reached
  // the store is never sent again, so no element is lost or popped twice.
  std::string brpop_forever(std::string_view list) const;
  std::optional<std::string> command(const std::vector<std::string>& argv) const;

 private:
  template <typename T>
  T wait(asio::awaitable<T> call) const;  // runs call on the loop thread and waits for it

  mutable asio::io_context loop_;
  std::unique_ptr<RedisClient> client_;
  std::shared_ptr<Connection> pop_connection_;  // BRPOP's own; used on the loop thread only
  std::thread thread_;
};

}  // namespace zelk::broker
