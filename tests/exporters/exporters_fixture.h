// Two real redis-server stores (events, and channels behind a password), a broker.yml, a fake `ip`
// first on PATH, and the environment that points an exporter at them.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/exporters/exporter_process.h"
#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"

namespace zelk::exporters::testing {

struct ExportersFixture : ::testing::Test {
  std::unique_ptr<zelk::testing::RedisServer> events;
  std::unique_ptr<zelk::testing::RedisServer> channels;
  std::string dir;
  int metrics_port = 0;

  void SetUp() override {
    events = std::make_unique<zelk::testing::RedisServer>();
    channels = std::make_unique<zelk::testing::RedisServer>(std::string("g-pass"));
    dir = make_temp_dir("exporters");
    write_file(dir + "/broker.yml", "b8_pass: g-pass\nb9_pass: other\n");
    std::filesystem::create_directories(dir + "/bin");
    write_file(dir + "/bin/ip", "#!/bin/sh\necho '    inet 127.0.0.1/8 scope host lo'\necho '    inet 203.0.113.7/24 brd 203.0.113.255'\n");
    std::filesystem::permissions(dir + "/bin/ip", std::filesystem::perms::owner_all);
    metrics_port = zelk::testing::free_port();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::map<std::string, std::string> env() const {
    return {{"ZELK_ETC_DIR", dir},
            {"REDIS_HOST", "127.0.0.1"},
            {"LBROKER_PORT", std::to_string(events->port())},
            {"GBROKER_PORT", std::to_string(channels->port())},
            {"METRICS_PORT", std::to_string(metrics_port)},
            {"PORTAL_LOG_FILE", dir + "/portal.log"},
            {"NODE_KEY_FILE", dir + "/node.key"},
            {"PATH", dir + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
  }

  // Starts an exporter and waits until its metrics port answers; null (with the reason reported)
  // when it does not. The port was free when chosen, but another process can take it before the
  // exporter binds it: the exporter then ends at once, unable to listen, and starts again on another
  // port (metrics_port follows), its log file of the failed start removed.
  std::unique_ptr<ExporterProcess> start_ready(const std::string& binary, std::map<std::string, std::string> settings) {
    for (int attempt = 1;; ++attempt) {
      settings["METRICS_PORT"] = std::to_string(metrics_port);
      auto exporter = std::make_unique<ExporterProcess>(binary, settings);
      if (exporter->wait_ready(metrics_port)) return exporter;
      const std::string err = exporter->err();
      if (err.find("cannot listen on") == std::string::npos || attempt == kStartAttempts) {
        ADD_FAILURE() << binary << " did not answer on port " << metrics_port << ": " << err;
        return nullptr;
      }
      exporter.reset();
      if (settings.count("PORTAL_LOG_FILE")) {
        std::error_code ignored;
        std::filesystem::remove(settings["PORTAL_LOG_FILE"], ignored);
      }
      metrics_port = zelk::testing::free_port();
    }
  }
  static constexpr int kStartAttempts = 5;

  void channel(const std::string& key, const std::string& document) const { channels->set(key, document); }
  void push(const std::string& list, const std::string& value) const { events->lpush(list, value); }
  static std::string now() { return std::to_string(std::time(nullptr)); }

  // Waits until the list has been popped empty.
  bool drained(const std::string& list) const {
    return eventually([&] { return events->llen(list) == 0; });
  }
  zelk::testing::HttpReply scrape(const std::string& target = "/metrics") const {
    return zelk::testing::http_get(metrics_port, target);
  }
};

}  // namespace zelk::exporters::testing
