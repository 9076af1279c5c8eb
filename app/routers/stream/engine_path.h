// Engine URLs of the stream routes: the host from the settings, and request values that each fill
// exactly one path segment.
#pragma once

#include <string>
#include <string_view>

#include "app/core/settings.h"

namespace zelk::routers::stream {

// formatHostIP of settings.CONFS_ENGINE.at(role); a missing role throws std::out_of_range.
std::string engine_host(const core::Settings& settings, const std::string& role);

// "http://" host ":" port path; `path` is built from literal segments and percent-encoded values.
std::string engine_url(std::string_view host, int port, std::string_view path);

// "." and "..": values that would climb the engine's path if they filled a segment.
bool is_dot_segment(std::string_view value);

}  // namespace zelk::routers::stream
