// The host helpers of the stream routes: the host part of an engine URL from a configured engine
// address, and the check that a request's Host header may stand in a URL this node writes.
#pragma once

#include <string>
#include <string_view>

namespace zelk::routers::stream {

// "IPv4", "IPv6" or "Invalid": the text exactly as given, nothing trimmed.
std::string validIPAddress(std::string_view IP);

// An IPv4 address unchanged; any other text between "[" and "]".
std::string formatHostIP(std::string_view host);

// True for a Host header value of the form host[:port]: a name of letters, digits, '-', '.' and
// '_' (an IPv4 address included) or a bracketed IPv6 address, then optionally ':' and a port.
bool is_valid_host_header(std::string_view value);

}  // namespace zelk::routers::stream
