// The exporters' metrics endpoint: GET / and GET /metrics answer the exposition text. Connections are
// served on one I/O thread; every scrape runs on a small pool of its own threads, so a slow scrape
// stalls no other connection. A scrape that throws is answered 500 and publishes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelk::exporters {

class MetricsServer {
 public:
  using Scrape = std::function<std::string()>;
  using OnFailure = std::function<void(std::string_view)>;

  // Binds address:port (port 0 picks a free one) and starts serving; throws std::runtime_error when
  // the port cannot be opened.
  MetricsServer(std::string address, unsigned short port, Scrape scrape, OnFailure on_failure = {},
                unsigned scrape_threads = 4);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  unsigned short port() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::exporters
