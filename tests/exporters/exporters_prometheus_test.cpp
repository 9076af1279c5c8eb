// A real Prometheus server scrapes each exporter; its query API must show the expected series.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/exporters/exporters_fixture.h"

namespace zelk::exporters::testing {
namespace {

const char* kPrometheus = "/usr/bin/prometheus";

// Adds a Prometheus server to the fixture, run through ExporterProcess like the exporters. A test
// starts its exporter first, then calls start_prometheus, then queries.
struct PrometheusScrape : ExportersFixture {
  std::unique_ptr<ExporterProcess> prometheus;
  int web_port = 0;

  void SetUp() override {
    // The skip returns before the base SetUp, so dir stays empty; TearDown relies on that.
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no prometheus binary";
    ExportersFixture::SetUp();
  }

  // Starts Prometheus on a free port, and on another when that one was taken before it could bind.
  void start_prometheus() {
    // Holds the current metrics_port, so it must be written after start_ready, which may have
    // changed the port.
    write_file(dir + "/prometheus.yml",
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: exporter\n"
               "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(metrics_port) + "']\n");
    for (int attempt = 1;; ++attempt) {
      web_port = zelk::testing::free_port();
      // ExporterProcess passes no arguments, so a script supplies them. Its exec keeps the same
      // pid, so wait_ready and stop act on Prometheus and not on a shell.
      write_file(dir + "/run-prometheus",
                 "#!/bin/sh\nexec " + std::string(kPrometheus) + " --config.file=" + dir + "/prometheus.yml --storage.tsdb.path=" +
                     dir + "/tsdb --web.listen-address=127.0.0.1:" + std::to_string(web_port) + " --log.level=warn\n");
      ::chmod((dir + "/run-prometheus").c_str(), 0700);
      prometheus = std::make_unique<ExporterProcess>(dir + "/run-prometheus", std::map<std::string, std::string>{});
      if (prometheus->wait_ready(web_port, 20000)) return;
      // Only a port clash is worth another attempt; any other error, or the fifth failure, ends
      // the loop.
      if (prometheus->err().find("address already in use") == std::string::npos || attempt == kStartAttempts) break;
    }
    FAIL() << prometheus->err();
  }

  // Polls the query API until the answer holds every piece (bounded).
  bool query_shows(const std::string& query, const std::vector<std::string>& pieces) {
    std::string last;
    // The query goes into the URL as it stands, so callers must percent-encode it. The pieces may
    // occur anywhere in the answer, in any order.
    const bool ok = eventually(
        [&] {
          try {
            // A failed request counts as "not yet"; last keeps the previous answer for the failure
            // message.
            last = zelk::testing::http_get(web_port, "/api/v1/query?query=" + query).body;
          } catch (...) {
            return false;
          }
          for (const auto& p : pieces) {
            if (last.find(p) == std::string::npos) return false;
          }
          return true;
        },
        30000);
    if (!ok) ADD_FAILURE() << query << " -> " << last;
    return ok;
  }

  void TearDown() override {
    // Prometheus must end before the folder with its database is removed.
    prometheus.reset();
    if (!dir.empty()) ExportersFixture::TearDown();
  }
};

TEST_F(PrometheusScrape, DeliveryExporter) {
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal 1"})");
  const auto exporter = start_ready(DELIVERY_BINARY, env());
  ASSERT_TRUE(exporter);
  push("access", R"({"ts":)" + now() + R"(,"rt":"a","ua":"tavio-stb/1","ch":1})");
  push("access", R"({"ts":)" + now() + R"(,"rt":"b","ua":"tavio-stb/1","ch":1})");
  start_prometheus();
  // The API gives a sample as [time,"value"], so the piece ,"1"] matches the value 1 at its end.
  query_shows("up", {R"("job":"exporter")", R"(,"1"])"});
  // Decoded, the selector is {ch="Canal 1"}; both viewers watch that channel, hence 2.
  query_shows("tavio_delivery_viewers%7Bch%3D%22Canal%201%22%7D", {R"("ch":"Canal 1")", R"(,"2"])"});
  query_shows("tavio_delivery_viewers%7Bua%3D%22STB%22%7D", {R"("ua":"STB")", R"(,"2"])"});
}

TEST_F(PrometheusScrape, VodExporter) {
  const auto exporter = start_ready(VOD_BINARY, env());
  ASSERT_TRUE(exporter);
  push("access_vod", R"({"ts":)" + now() + R"(,"rt":"a","ua":"tavio-roku","vod":"movie-9"})");
  start_prometheus();
  // A single viewer must show up in both families, as 1 for the vod and 1 for Roku.
  query_shows("tavio_vod_delivery_viewers%7Bvod%3D%22movie-9%22%7D", {R"("vod":"movie-9")", R"(,"1"])"});
  query_shows("tavio_vod_delivery_viewers%7Bua%3D%22Roku%22%7D", {R"(,"1"])"});
}

TEST_F(PrometheusScrape, PortalExporter) {
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal 1"})");
  const auto exporter = start_ready(PORTAL_BINARY, env());
  ASSERT_TRUE(exporter);
  // The pieces below expect this user agent to give platform Smart-TV with details Samsung.
  push("audience", R"({"ts":)" + now() + R"(,"rt":"r1","acc":"u1","dom":"p.example","ua":"SmartTV Tizen","ch":1})");
  start_prometheus();
  query_shows("platform_details_screens_audience",
              {R"("platformDetails":"Samsung")", R"("domain":"p.example - 203.0.113.7")", R"("platform":"Smart-TV")",
               R"(,"1"])"});
  query_shows("channel_platform_unique_accounts_audience", {R"("channel":"Canal 1")", R"(,"1"])"});
}

}  // namespace
}  // namespace zelk::exporters::testing
