// The API's settings: read once at start from the environment into an immutable object; the
// defaults are the node's fixed values.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace zelk::core {

struct Settings {
  // Folder of the API's broker.yml (CONFS_DIR).
  std::string CONFS_DIR = "/usr/local/etc/zelk";
  // Engine hosts by role: "origin" (live) and "vod" (CONFS_ENGINE_ORIGIN, CONFS_ENGINE_VOD).
  std::map<std::string, std::string> CONFS_ENGINE{{"origin", "127.0.0.1"}, {"vod", "127.0.0.1"}};
  // Hosts that the live playlist route's `origin` may select (LIVE_ENGINE_HOSTS, comma-separated).
  std::vector<std::string> live_engine_hosts;
  // App types that is_premium accepts (PREMIUM_APP_TYPES, comma-separated).
  std::vector<std::string> premium_app_types;

  std::string listen_host = "0.0.0.0";  // API_LISTEN
  unsigned short listen_port = 8000;

  std::string redis_host = "127.0.0.1";  // REDIS_HOST
  int lbroker_port = 6372, gbroker_port = 6378, sbroker_port = 6378, vbroker_port = 6379;

  int engine_live_port = 2335, engine_slot_port = 1913, engine_vod_port = 8171;

  // Folder of edge.yml (ZELK_ETC_DIR).
  std::string etc_dir = "/usr/local/etc/zelk";

  // Event loops, bounds and time-outs.
  unsigned io_threads = 0;             // API_IO_THREADS; 0: one per core
  std::size_t max_connections = 0;     // API_MAX_CONNECTIONS; 0: fitted to the descriptor limit
  std::chrono::milliseconds redis_connect_timeout{1000};   // REDIS_CONNECT_TIMEOUT_MS
  std::chrono::milliseconds redis_command_timeout{2000};   // REDIS_COMMAND_TIMEOUT_MS
  std::chrono::milliseconds engine_connect_timeout{2000};  // ENGINE_CONNECT_TIMEOUT_MS
  std::chrono::milliseconds engine_timeout{10000};         // ENGINE_TIMEOUT_MS
  std::size_t engine_body_limit = 64 * 1024 * 1024;        // ENGINE_BODY_LIMIT

  std::string edge_yml() const { return etc_dir + "/edge.yml"; }
};

// Reads the settings from the environment; throws std::runtime_error naming a malformed variable.
Settings settings_from_environment();

}  // namespace zelk::core
