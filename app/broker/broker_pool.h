// The process-wide access object to the Redis stores.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "app/broker/redis_client.h"
#include "app/core/settings.h"

namespace zelk::broker {

// broker.yml missing, unreadable, not one YAML mapping, or without a password key. what() says what
// was wrong and in which file.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The four store clients. Building it reads "<CONFS_DIR>/broker.yml" once and connects to nothing.
class BrokerPool {
 public:
  explicit BrokerPool(const core::Settings& settings);

  std::unique_ptr<RedisClient> LBROKER;  // port 6372, no password
  std::unique_ptr<RedisClient> GBROKER;  // port 6378, db 0, b8_pass
  std::unique_ptr<RedisClient> VBROKER;  // port 6379, db 0, b9_pass
  std::unique_ptr<RedisClient> SBROKER;  // port 6378, db 1, b8_pass
};

}  // namespace zelk::broker
