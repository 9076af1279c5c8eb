// The exporters' settings: read once at start from the environment; the defaults are the node's
// fixed paths, ports and hosts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zelk::exporters {

struct ExporterSettings {
  std::string etc_dir = "/usr/local/etc/zelk";                          // ZELK_ETC_DIR
  std::string node_key_file = "/etc/velmo/node.key";                    // NODE_KEY_FILE
  std::string portal_log_file = "/var/log/portal_audience_exporter.log";  // PORTAL_LOG_FILE
  unsigned short metrics_port = 0;                                      // METRICS_PORT (per program)
  std::optional<std::string> directory_url;                             // DIRECTORY_URL (https only)
  std::optional<std::string> directory_ca_file;                         // DIRECTORY_CA_FILE
  std::string uap_regexes = "/usr/share/uap-core/regexes.yaml";         // UAP_REGEXES
  std::string redis_host = "127.0.0.1";                                 // REDIS_HOST
  int lbroker_port = 6372;                                              // LBROKER_PORT
  int gbroker_port = 6378;                                              // GBROKER_PORT

  std::chrono::milliseconds redis_connect_timeout{1000};    // REDIS_CONNECT_TIMEOUT_MS
  std::chrono::milliseconds redis_command_timeout{5000};    // REDIS_COMMAND_TIMEOUT_MS (not the pop)
  std::chrono::milliseconds directory_timeout{8000};        // DIRECTORY_TIMEOUT_MS (whole request)
  std::chrono::milliseconds directory_connect_timeout{3000};  // DIRECTORY_CONNECT_TIMEOUT_MS

  std::string broker_yml() const { return etc_dir + "/broker.yml"; }
};

// Reads the settings from the environment, with default_port for METRICS_PORT; throws
// std::runtime_error naming a malformed variable (a port that is no number, a directory address that
// is not https://).
ExporterSettings exporter_settings_from_environment(unsigned short default_port);

}  // namespace zelk::exporters
