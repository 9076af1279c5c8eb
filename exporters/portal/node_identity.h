// What names the node on every portal sample: its public IPv4 address, from the host's `ip a`, and
// its provider name, asked of the central directory service with the node key.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "exporters/portal/lines.h"

namespace zelk::exporters {

// The first "inet a.b.c.d" address of an `ip a` listing that does not begin with "10.", "192.168.",
// "127." or "169.254."; empty text when none is left.
std::string parse_public_ip(std::string_view ip_output);

// Runs argv[0] (found on PATH) with its arguments as a child process, without a shell; returns its
// standard output (at most a few MiB), discards its standard error, ignores its exit status. Throws
// std::runtime_error when it cannot be started.
std::string run_and_capture(const std::vector<std::string>& argv);

// `ip a`, parsed; a failure prints "get_public_ip_edge e: <error>" and gives empty text.
std::string get_public_ip_edge(LinePrinter& out, const std::vector<std::string>& argv = {"ip", "a"});

// The node key: the whole key file without leading and trailing white space. Throws
// std::runtime_error when the file cannot be read.
std::string get_provider_key(const std::string& path);

// A failure to reach the directory at all: refused, unresolved, TLS, timed out.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpsReply {
  long status = 0;
  std::string body;
};

class HttpsGetter {
 public:
  virtual ~HttpsGetter() = default;
  // A plain GET; throws TransportError.
  virtual HttpsReply get(const std::string& url) const = 0;
};

// libcurl: https only (redirects too), peer and host verified against ca_file or the system store,
// a connect and a total time-out, the body capped. Never logs the URL.
class CurlHttpsGetter final : public HttpsGetter {
 public:
  CurlHttpsGetter(std::optional<std::string> ca_file, std::chrono::milliseconds connect_timeout,
                  std::chrono::milliseconds timeout);
  HttpsReply get(const std::string& url) const override;

 private:
  std::optional<std::string> ca_file_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds timeout_;
};

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using UtcClock = std::function<UtcTime()>;
UtcTime utc_now();

// The provider state of the portal collector, guarded by the collector's mutex (held only for its
// reads and writes, never across the key file or the request).
class ProviderName {
 public:
  struct Options {
    std::optional<std::string> base_url;  // none: no lookup at all
    std::string key_file;
    const HttpsGetter* getter = nullptr;
    UtcClock clock = utc_now;
  };

  ProviderName(std::mutex& mutex, spdlog::logger& log, Options options);

  // Looks up when no name is held (empty or none) or when more than 24 hours have passed since the
  // last lookup whose reply decoded as JSON. Reports its failures at DEBUG; never throws.
  void get_provider_name();

  // None after a reply without a client.
  std::optional<std::string> provider() const;
  // None until the first reply that decoded (the earliest date-time).
  std::optional<UtcTime> last_provider_check() const;

  static constexpr const char* kLookupPath = "/api/provider/clientbylicence?licence=";

 private:
  std::mutex& mutex_;
  spdlog::logger& log_;
  Options options_;
  std::optional<std::string> provider_{std::string()};
  std::optional<UtcTime> last_provider_check_;
};

}  // namespace zelk::exporters
