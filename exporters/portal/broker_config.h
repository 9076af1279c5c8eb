// The exporters' broker.yml and their two store clients.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/broker/redis_client.h"
#include "exporters/portal/settings.h"

namespace zelk::exporters {

// The password of the channel store (key b8_pass) from a broker.yml; none when the key holds null.
// Throws std::runtime_error saying what was wrong and where: file missing or unreadable, not YAML,
// not a mapping, no b8_pass.
std::optional<std::string> read_b8_pass(const std::string& path);

struct ExporterBrokers {
  std::unique_ptr<broker::BlockingRedisClient> LBROKER;  // the event lists; no password
  std::unique_ptr<broker::BlockingRedisClient> GBROKER;  // the channel documents; b8_pass
};

// Reads broker.yml and builds both clients (no connection is made).
ExporterBrokers make_exporter_brokers(const ExporterSettings& settings);

}  // namespace zelk::exporters
