/*
 * Classifies address text with Boost.Asio's parsers, and both URL helpers rest on that result:
 * formatHostIP brackets whatever is not IPv4, while is_valid_host_header takes IPv6 only inside
 * brackets and leaves the port to is_port.
 */
#include "app/routers/stream/host_helpers.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace zelk::routers::stream {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_port(std::string_view s) {
  // Five digits at most keep value within 99999, so the sum below cannot overflow.
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string validIPAddress(std::string_view IP) {
  // The parser stops at a NUL, so a text holding one would pass on its first part alone.
  if (IP.find('\0') != std::string_view::npos) return "Invalid";
  // A string_view need not end in a NUL, which c_str() guarantees.
  const std::string text(IP);
  boost::system::error_code error;
  boost::asio::ip::make_address_v4(text.c_str(), error);
  if (!error) return "IPv4";
  boost::asio::ip::make_address_v6(text.c_str(), error);
  if (!error) return "IPv6";
  return "Invalid";
}

std::string formatHostIP(std::string_view host) {
  if (validIPAddress(host) == "IPv4") return std::string(host);
  std::string bracketed;
  bracketed.reserve(host.size() + 2);
  bracketed.push_back('[');
  bracketed.append(host);
  bracketed.push_back(']');
  return bracketed;
}

bool is_valid_host_header(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80", close is 4, the address is "::1" and rest is ":80".
    const std::string_view address = value.substr(1, close - 1);
    // A zone suffix would need its own escaping inside a URL; refuse it.
    if (address.find('%') != std::string_view::npos || validIPAddress(address) != "IPv6") return false;
    const std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return is_port(port);
  }
  const std::size_t colon = value.find(':');
  // Without a colon, npos makes the name the whole value. Unbracketed "::1" gives an empty name
  // and is refused.
  const std::string_view name = value.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  // A colon with nothing after it fails, since is_port refuses empty text.
  return colon == std::string_view::npos || is_port(value.substr(colon + 1));
}

}  // namespace zelk::routers::stream
