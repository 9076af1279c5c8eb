// Test harness: the whole API served in-process on a free port over real HTTP, in front of real
// redis-server processes (one holding GBROKER/SBROKER with a password, one holding VBROKER), with a
// fixed clock that tests move, and capture of the standard-output lines and the log records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/settings.h"
#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"

namespace zelk::testing {

struct ApiOptions {
  // Adjusts the settings before the API is built (engine hosts and ports, premium app types...).
  std::function<void(core::Settings&)> configure;
  // Initial fixed clock, microseconds since the epoch (2024-03-05 21:00:00 UTC by default).
  std::int64_t now_us = 1709672400LL * 1000000;
};

class ApiFixture {
 public:
  explicit ApiFixture(ApiOptions options = {});
  ~ApiFixture();

  // Stores: store8 holds GBROKER (database 0) and SBROKER (database 1); store9 holds VBROKER.
  RedisServer& store8() { return *store8_; }
  RedisServer& store9() { return *store9_; }
  void gset(const std::string& key, const std::string& value) { store8_->set(key, value, 0); }
  void sset(const std::string& key, const std::string& value) { store8_->set(key, value, 1); }
  void vset(const std::string& key, const std::string& value) { store9_->set(key, value, 0); }
  void flush() { store8_->flushall(); store9_->flushall(); }

  const core::Settings& settings() const;
  const std::string& confs_dir() const { return confs_dir_; }  // holds broker.yml and edge.yml
  int port() const;

  HttpReply get(const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}) const;
  HttpReply request(const HttpRequest& request) const;

  void set_now_us(std::int64_t now_us) { now_us_->store(now_us); }

  // Lines printed on standard output by the routes, and log records as "LEVEL message"
  // ("WARNING category_id"), since the last clear_output().
  std::vector<std::string> printed() const;
  std::vector<std::string> logged() const;
  void clear_output();

 private:
  struct Impl;
  std::unique_ptr<RedisServer> store8_, store9_;
  std::shared_ptr<std::atomic<std::int64_t>> now_us_;
  std::string confs_dir_;
  std::unique_ptr<Impl> impl_;
};

// One ApiFixture shared by all tests of a binary (built at first use, with default options).
ApiFixture& shared_api();

}  // namespace zelk::testing
