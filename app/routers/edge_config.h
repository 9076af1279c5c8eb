// The edge configuration file: a YAML sequence whose first item maps `domain` to the node's public
// host names.
#pragma once

#include <string>
#include <string_view>

namespace zelk::routers {

// True when a plain (unquoted, untagged) YAML scalar reads as a text under YAML 1.1 typing, that
// is, not as a boolean ("on", "No"), an integer ("123", "0x1F", "1_000"), a float ("10.5"), a
// null ("~", "") or a date ("2024-01-01").
bool is_plain_yaml_text(std::string_view scalar);

// The first host name of `domain` in the first item of the YAML text. Throws std::runtime_error
// saying what was wrong, naming `source`.
std::string first_edge_host_in(std::string_view yaml, const std::string& source);

// The same, read from the file at `path` (opened, read whole and closed at each call).
std::string first_edge_host(const std::string& path);

}  // namespace zelk::routers
