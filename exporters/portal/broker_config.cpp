/*
 * Turns the broker.yml file and the settings into the two Redis clients. Both share host, timeouts
 * and database 0 and differ in port and password. The file is read before either client is built,
 * so a bad broker.yml yields no clients at all.
 */
#include "exporters/portal/broker_config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelk::exporters {

std::optional<std::string> read_b8_pass(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("broker.yml: cannot open " + path);
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw std::runtime_error("broker.yml: cannot read " + path);

  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("broker.yml: not YAML in " + path + ": " + e.msg);
  }
  // An empty file also ends here, since it loads as a null node.
  if (!root.IsMap()) throw std::runtime_error("broker.yml: not a mapping in " + path);
  const YAML::Node pass = root["b8_pass"];
  if (!pass) throw std::runtime_error("broker.yml: key b8_pass missing in " + path);
  // A key with nothing after it is null and means no password, unlike a missing key, which throws.
  // Any other scalar is taken as written, so 0123 stays the text "0123".
  if (pass.IsNull()) return std::nullopt;
  if (!pass.IsScalar()) throw std::runtime_error("broker.yml: key b8_pass is not text in " + path);
  return pass.Scalar();
}

ExporterBrokers make_exporter_brokers(const ExporterSettings& settings) {
  const std::optional<std::string> password = read_b8_pass(settings.broker_yml());
  broker::ClientOptions options;
  options.connect_timeout = settings.redis_connect_timeout;
  options.command_timeout = settings.redis_command_timeout;
  ExporterBrokers brokers;
  brokers.LBROKER = std::make_unique<broker::BlockingRedisClient>(
      broker::Endpoint{settings.redis_host, settings.lbroker_port, 0, std::nullopt}, options);
  brokers.GBROKER = std::make_unique<broker::BlockingRedisClient>(
      broker::Endpoint{settings.redis_host, settings.gbroker_port, 0, password}, options);
  return brokers;
}

}  // namespace zelk::exporters
