// Test harness: a real redis-server on a free loopback port, without persistence, started once per
// test binary (or per fixture) and killed at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/broker/redis_client.h"
#include "tests/support/ports.h"

namespace zelk::testing {

class RedisServer {
 public:
  // Starts redis-server on a free 127.0.0.1 port; with a password, --requirepass is set.
  explicit RedisServer(std::optional<std::string> password = std::nullopt);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  const std::optional<std::string>& password() const { return password_; }
  broker::Endpoint endpoint(int database = 0) const;

  // Seeding and inspection through a client of the given database.
  void set(const std::string& key, const std::string& value, int database = 0) const;
  void del(const std::string& key, int database = 0) const;
  void lpush(const std::string& list, const std::string& value, int database = 0) const;
  long long llen(const std::string& list, int database = 0) const;
  void flushall() const;

  // Stops the server (the port stays reserved for restart) and starts it again on the same port.
  void stop();
  void start();

  // Freezes the server (SIGSTOP): it keeps its connections and port but answers nothing until
  // resume() (SIGCONT).
  void pause() const;
  void resume() const;

 private:
  int port_ = 0;
  std::optional<std::string> password_;
  int pid_ = -1;
  std::string dir_;
};

}  // namespace zelk::testing
