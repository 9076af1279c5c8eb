/*
 * Builds the exporters' settings by laying environment variables over the defaults in the struct.
 * Text values are taken as they are, while numbers and timeouts pass through one range-checked
 * parser. The first malformed value throws, so the caller never gets partly read settings.
 */
#include "exporters/portal/settings.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace zelk::exporters {

namespace {

// A variable set to the empty string counts as unset, so it cannot blank out a default.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

long long number(const char* name, long long fallback, long long low, long long high) {
  const auto text = env(name);
  if (!text) return fallback;
  long long value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be consumed: "80x" parses as 80 but stops at the x and is refused. The
  // fallback is returned earlier, without a range check.
  if (error != std::errc() || end != text->data() + text->size() || value < low || value > high) {
    throw std::runtime_error(std::string(name) + ": not a number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ": " + *text);
  }
  return value;
}

std::chrono::milliseconds millis(const char* name, std::chrono::milliseconds fallback) {
  // Accepts 1 ms to one hour; 0 is refused.
  return std::chrono::milliseconds(number(name, fallback.count(), 1, 3'600'000));
}

}  // namespace

ExporterSettings exporter_settings_from_environment(unsigned short default_port) {
  ExporterSettings s;
  if (auto v = env("ZELK_ETC_DIR")) s.etc_dir = *v;
  if (auto v = env("NODE_KEY_FILE")) s.node_key_file = *v;
  if (auto v = env("PORTAL_LOG_FILE")) s.portal_log_file = *v;
  if (auto v = env("UAP_REGEXES")) s.uap_regexes = *v;
  if (auto v = env("REDIS_HOST")) s.redis_host = *v;
  // Unlike the broker ports, this one may be 0. The upper limit keeps the narrowing cast from
  // losing bits.
  s.metrics_port = static_cast<unsigned short>(number("METRICS_PORT", default_port, 0, 65535));
  s.lbroker_port = static_cast<int>(number("LBROKER_PORT", s.lbroker_port, 1, 65535));
  s.gbroker_port = static_cast<int>(number("GBROKER_PORT", s.gbroker_port, 1, 65535));
  s.redis_connect_timeout = millis("REDIS_CONNECT_TIMEOUT_MS", s.redis_connect_timeout);
  s.redis_command_timeout = millis("REDIS_COMMAND_TIMEOUT_MS", s.redis_command_timeout);
  s.directory_timeout = millis("DIRECTORY_TIMEOUT_MS", s.directory_timeout);
  s.directory_connect_timeout = millis("DIRECTORY_CONNECT_TIMEOUT_MS", s.directory_connect_timeout);
  s.directory_ca_file = env("DIRECTORY_CA_FILE");
  s.directory_url = env("DIRECTORY_URL");
  // The node key travels in the query of this address: never in clear text.
  if (s.directory_url && std::string_view(*s.directory_url).substr(0, 8) != "https://") {
    throw std::runtime_error("DIRECTORY_URL: not an https:// address");
  }
  return s;
}

}  // namespace zelk::exporters
