/*
 * Builds the engine URLs that stream handlers fetch; the playlist handlers test raw values with
 * is_dot_segment before joining them into a path.
 */
#include "app/routers/stream/engine_path.h"

#include "app/routers/stream/host_helpers.h"

namespace zelk::routers::stream {

std::string engine_host(const core::Settings& settings, const std::string& role) {
  return formatHostIP(settings.CONFS_ENGINE.at(role));
}

std::string engine_url(std::string_view host, int port, std::string_view path) {
  std::string url;
  // Scheme, colon and a five-digit port take 13 bytes, within the 16.
  url.reserve(16 + host.size() + path.size());
  url.append("http://").append(host).append(":").append(std::to_string(port)).append(path);
  return url;
}

bool is_dot_segment(std::string_view value) { return value == "." || value == ".."; }

}  // namespace zelk::routers::stream
