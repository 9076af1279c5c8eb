#include "app/core/settings.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace zelk::core {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

long long number(const char* name, const std::string& text, long long low, long long high) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    throw std::runtime_error(std::string("settings: ") + name + " is not a number from " +
                             std::to_string(low) + " to " + std::to_string(high) + ": '" + text + "'");
  }
  return value;
}

template <typename T>
void read_number(const char* name, T& target, long long low, long long high) {
  if (auto text = env(name)) target = static_cast<T>(number(name, *text, low, high));
}

void read_ms(const char* name, std::chrono::milliseconds& target) {
  if (auto text = env(name)) target = std::chrono::milliseconds(number(name, *text, 1, 3600000));
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

Settings settings_from_environment() {
  Settings s;
  if (auto v = env("CONFS_DIR")) s.CONFS_DIR = *v;
  if (auto v = env("CONFS_ENGINE_ORIGIN")) s.CONFS_ENGINE["origin"] = *v;
  if (auto v = env("CONFS_ENGINE_VOD")) s.CONFS_ENGINE["vod"] = *v;
  if (auto v = env("LIVE_ENGINE_HOSTS")) s.live_engine_hosts = split_list(*v);
  if (auto v = env("PREMIUM_APP_TYPES")) s.premium_app_types = split_list(*v);
  if (auto v = env("API_LISTEN")) {
    const auto colon = v->rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("settings: API_LISTEN must be host:port: '" + *v + "'");
    s.listen_host = v->substr(0, colon);
    if (s.listen_host.size() >= 2 && s.listen_host.front() == '[' && s.listen_host.back() == ']') {
      s.listen_host = s.listen_host.substr(1, s.listen_host.size() - 2);
    }
    s.listen_port = static_cast<unsigned short>(number("API_LISTEN", v->substr(colon + 1), 0, 65535));
  }
  if (auto v = env("REDIS_HOST")) s.redis_host = *v;
  read_number("LBROKER_PORT", s.lbroker_port, 1, 65535);
  read_number("GBROKER_PORT", s.gbroker_port, 1, 65535);
  read_number("SBROKER_PORT", s.sbroker_port, 1, 65535);
  read_number("VBROKER_PORT", s.vbroker_port, 1, 65535);
  read_number("ENGINE_LIVE_PORT", s.engine_live_port, 1, 65535);
  read_number("ENGINE_SLOT_PORT", s.engine_slot_port, 1, 65535);
  read_number("ENGINE_VOD_PORT", s.engine_vod_port, 1, 65535);
  if (auto v = env("ZELK_ETC_DIR")) s.etc_dir = *v;
  read_number("API_IO_THREADS", s.io_threads, 1, 256);
  read_number("API_MAX_CONNECTIONS", s.max_connections, 1, 1 << 24);
  read_ms("REDIS_CONNECT_TIMEOUT_MS", s.redis_connect_timeout);
  read_ms("REDIS_COMMAND_TIMEOUT_MS", s.redis_command_timeout);
  read_ms("ENGINE_CONNECT_TIMEOUT_MS", s.engine_connect_timeout);
  read_ms("ENGINE_TIMEOUT_MS", s.engine_timeout);
  read_number("ENGINE_BODY_LIMIT", s.engine_body_limit, 1024, 1LL << 32);
  return s;
}

}  // namespace zelk::core
