/*
 * Loads the YAML file once and builds four Redis clients from it and the settings. The settings
 * supply the host, ports and time-outs; the YAML supplies only passwords. A file or key that fails
 * a check throws ConfigError out of the constructor, so no partly built pool exists.
 */
#include "app/broker/broker_pool.h"

#include <yaml-cpp/yaml.h>

namespace zelk::broker {
namespace {

// The one YAML document of broker.yml; an empty file reads as null.
YAML::Node load_config(const std::string& path) {
  std::vector<YAML::Node> documents;
  try {
    // BadFile derives from YAML::Exception, so its handler must stay first or an unreadable file
    // would be reported as invalid YAML.
    documents = YAML::LoadAllFromFile(path);
  } catch (const YAML::BadFile&) {
    throw ConfigError("broker.yml: cannot read " + path);
  } catch (const YAML::Exception& e) {
    throw ConfigError("broker.yml: not valid YAML in " + path + ": " + e.what());
  }
  if (documents.size() > 1) throw ConfigError("broker.yml: more than one YAML document in " + path);
  return documents.empty() ? YAML::Node() : documents.front();
}

// A password key of the mapping: null means no password; a scalar is taken as its text.
std::optional<std::string> password(const YAML::Node& config, const std::string& key, const std::string& path) {
  // An empty file passes load_config as null and is rejected here, before the key lookup.
  if (!config.IsMap()) throw ConfigError("broker.yml: the top level is not a mapping in " + path);
  // Indexing a const node adds nothing: a missing key gives an undefined node, distinct from a key
  // present with null.
  const YAML::Node value = config[key];
  if (!value.IsDefined()) throw ConfigError("broker.yml: key " + key + " missing in " + path);
  if (value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) throw ConfigError("broker.yml: key " + key + " is not a text in " + path);
  // Scalar() returns the text unconverted, so an unquoted 0123 keeps its leading zero.
  return value.Scalar();
}

}  // namespace

BrokerPool::BrokerPool(const core::Settings& settings) {
  const std::string path = settings.CONFS_DIR + "/broker.yml";
  const YAML::Node config = load_config(path);
  ClientOptions options;
  options.connect_timeout = settings.redis_connect_timeout;
  options.command_timeout = settings.redis_command_timeout;
  const std::string& host = settings.redis_host;
  LBROKER = std::make_unique<RedisClient>(Endpoint{host, settings.lbroker_port, 0, std::nullopt}, options);
  GBROKER = std::make_unique<RedisClient>(
      Endpoint{host, settings.gbroker_port, 0, password(config, "b8_pass", path)}, options);
  VBROKER = std::make_unique<RedisClient>(
      Endpoint{host, settings.vbroker_port, 0, password(config, "b9_pass", path)}, options);
  // Database 1 makes each new connection send SELECT after any AUTH; the clients above use 0 and
  // skip it.
  SBROKER = std::make_unique<RedisClient>(
      Endpoint{host, settings.sbroker_port, 1, password(config, "b8_pass", path)}, options);
}

}  // namespace zelk::broker
