// The three programs against real stores: events pushed, popped and scraped over HTTP; bad events;
// the store stopped and restarted under a running exporter; start-up failures.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>

#include "tests/exporters/exporters_fixture.h"

namespace zelk::exporters::testing {
namespace {

// Counts the places where line occurs in text, anywhere and not just as a whole line. The search
// resumes one character after each hit, so overlapping hits count too: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

using DeliveryExporter = ExportersFixture;

// Seven values are pushed and three viewers remain: a and c on channel 1, b on channel 2. The two
// malformed values count for nothing, d names a channel without a document, and a counts once, as
// a browser, because its second event replaces the first.
TEST_F(DeliveryExporter, PopsAndPublishesChannelAndDeviceViewers) {
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal 1"})");
  channel("ch:QX2", R"({"uid":2,"gid":5,"name":"Canal 2"})");
  // The key lacks the "ch:" prefix, so this otherwise complete document must give no sample.
  channel("other", R"({"uid":3,"gid":5,"name":"Not a channel"})");
  const auto exporter = start_ready(DELIVERY_BINARY, env());
  ASSERT_TRUE(exporter);

  const std::string t = now();
  push("access", R"({"ts":)" + t + R"(,"rt":"a","ua":"tavio-stb/1","ch":1})");
  // The 2.0 must match uid 2: channel numbers compare by value, not by their spelling.
  push("access", R"({"ts":)" + t + R"(,"rt":"b","ua":"Tavio-Mobile/2","ch":2.0})");
  push("access", R"({"ts":)" + t + R"(,"rt":"c","ua":"box StBLinux","ch":1})");
  push("access", R"({"ts":)" + t + R"(,"rt":"a","ua":"Mozilla/5.0","ch":1})");  // a's last event
  push("access", R"({"ts":)" + t + R"(,"rt":"d","ua":"","ch":7})");  // no such channel
  push("access", "not json");
  push("access", "[1,2]");
  // An empty list shows only that the last value was popped, not that it was handled. Waiting for
  // the seventh "collected" line as well keeps the scrape below from running too early; the two
  // malformed values are part of the seven.
  ASSERT_TRUE(drained("access"));
  ASSERT_TRUE(eventually([&] { return count_of(exporter->out(), "access collected from redis") == 7; }));

  const auto reply = scrape();
  EXPECT_EQ(reply.status, 200);
  ASSERT_NE(reply.header("Content-Type"), nullptr);
  EXPECT_EQ(*reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The channel samples come in the order the store's SCAN yields the channel documents.
  const auto body = [](const std::string& first, const std::string& second) {
    // Builds the whole expected reply. Both families share one metric name, so the HELP and TYPE
    // lines appear twice, and devices without viewers are still listed with 0.0.
    return "# HELP tavio_delivery_viewers Audience per channel(last minute)\n"
           "# TYPE tavio_delivery_viewers gauge\n" +
           first + second +
           "# HELP tavio_delivery_viewers Audience per device(last minute)\n"
           "# TYPE tavio_delivery_viewers gauge\n"
           "tavio_delivery_viewers{ua=\"Browser\"} 1.0\n"
           "tavio_delivery_viewers{ua=\"Mobile\"} 1.0\n"
           "tavio_delivery_viewers{ua=\"Roku\"} 0.0\n"
           "tavio_delivery_viewers{ua=\"Smart-TV\"} 0.0\n"
           "tavio_delivery_viewers{ua=\"STB\"} 0.0\n"
           "tavio_delivery_viewers{ua=\"CajaLinux\"} 1.0\n";
  };
  const std::string canal1 = "tavio_delivery_viewers{ch=\"Canal 1\"} 2.0\n";
  const std::string canal2 = "tavio_delivery_viewers{ch=\"Canal 2\"} 1.0\n";
  // Comparing the full body also proves that nothing extra is published, such as a sample for
  // channel 7 or for the document under "other".
  EXPECT_TRUE(reply.body == body(canal1, canal2) || reply.body == body(canal2, canal1)) << reply.body;
  EXPECT_EQ(scrape("/").body, reply.body);
  EXPECT_EQ(scrape("/favicon.ico").status, 404);

  const std::string out = exporter->out();
  // The two malformed values take different paths: one is reported as a failed read, the other as
  // a dropped event, each exactly once.
  EXPECT_EQ(count_of(out, "failed to get key access from redis: "), 1u) << out;
  // The "collected" line comes before the failure, which is why a malformed value still adds to
  // the count of seven.
  EXPECT_NE(out.find("access collected from redis\nfailed to get key access from redis: "), std::string::npos);
  EXPECT_NE(out.find("Getting channels from broker\n"), std::string::npos);
  // The scrapes of /metrics and / each print the channel; the 404 request must not run a
  // collection, or this would be 3.
  EXPECT_EQ(count_of(out, "channel Canal 1\n"), 2u);  // one per scrape
  EXPECT_EQ(count_of(out, "dropped an event that is not a JSON object"), 1u);

  // A text ch among numbers cannot be ordered: the scrape fails as a whole, and the exporter goes on.
  push("access", R"({"ts":)" + t + R"(,"rt":"e","ua":"x","ch":"2"})");
  ASSERT_TRUE(drained("access"));
  // Polls because the event may be popped but not yet stored when the list is first seen empty;
  // until then a scrape can still answer 200.
  ASSERT_TRUE(eventually([&] { return scrape().status == 500; }));
  EXPECT_NE(exporter->out().find("scrape failed: "), std::string::npos);
  EXPECT_TRUE(exporter->running());
}

// Both cases answer 200 with an empty body, without even the HELP and TYPE lines: first with no
// channel document in the store, then with one that has no gid.
TEST_F(DeliveryExporter, NoChannelDocumentsOrABadOnePublishNothing) {
  const auto exporter = start_ready(DELIVERY_BINARY, env());
  ASSERT_TRUE(exporter);
  auto reply = scrape();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  channel("ch:QX1", R"({"uid":1,"name":"Canal 1"})");
  reply = scrape();
  EXPECT_EQ(reply.body, "");
  const std::string out = exporter->out();
  EXPECT_NE(out.find("Getting channels from broker\nError to connect in KVS!\n"), std::string::npos) << out;
  // The search text spans three lines, so it checks the order too: the specific reason must
  // directly precede the general error. The first scrape, with no document, has no such reason
  // line.
  EXPECT_NE(out.find("Getting channels from broker\nerror channel document ch:QX1 has no member gid\nError to connect in KVS!\n"),
            std::string::npos)
      << out;
}

// Only the events store goes down. The channel store stays up, so scrapes can still read the
// channel documents in the meantime.
TEST_F(DeliveryExporter, KeepsRunningWhileTheStoreIsDownAndPopsAgainWhenItIsBack) {
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal 1"})");
  const auto exporter = start_ready(DELIVERY_BINARY, env());
  ASSERT_TRUE(exporter);
  // This viewer has to be taken in before the stop: the 2.0 expected at the end is a from before
  // the outage plus b from after it, which shows that the exporter kept its events.
  push("access", R"({"ts":)" + now() + R"(,"rt":"a","ua":"x","ch":1})");
  ASSERT_TRUE(drained("access"));

  events->stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Two seconds leave room for at least one failed attempt, while a loop without a pause would go
  // far beyond ten.
  const std::size_t failures = count_of(exporter->out(), "failed to get key access from redis: ");
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 10u);  // a growing wait between attempts, not a spin
  EXPECT_TRUE(exporter->running());
  EXPECT_EQ(scrape().status, 200);  // scrapes go on

  events->start();
  push("access", R"({"ts":)" + now() + R"(,"rt":"b","ua":"x","ch":1})");
  ASSERT_TRUE(drained("access"));
  ASSERT_TRUE(eventually([&] { return scrape().body.find("tavio_delivery_viewers{ch=\"Canal 1\"} 2.0") != std::string::npos; }))
      << scrape().body;
}

// Starts the programs directly instead of through start_ready, since they are expected to end.
// Status 1 tells a refused start from -1 (signal or timeout) and from 127 (the binary could not be
// run).
TEST_F(DeliveryExporter, StartUpFailsWithoutTheChannelStorePassword) {
  // Replaces the fixture's file. The b9_pass entry stays, so the file is readable and only the
  // needed key is absent.
  write_file(dir + "/broker.yml", "b9_pass: other\n");
  ExporterProcess exporter(DELIVERY_BINARY, env());
  EXPECT_EQ(exporter.wait_exit(), 1);
  EXPECT_NE(exporter.err().find("key b8_pass missing"), std::string::npos) << exporter.err();
  // Valid YAML, but a list at the top level; this half uses the VOD program, so both programs'
  // reading of the file is covered.
  write_file(dir + "/broker.yml", "[1, 2]\n");
  ExporterProcess again(VOD_BINARY, env());
  EXPECT_EQ(again.wait_exit(), 1);
  EXPECT_NE(again.err().find("not a mapping"), std::string::npos) << again.err();
}

// Another process holds the chosen metrics port: the program ends at once, unable to listen, and the
// harness starts it again on another port.
TEST_F(DeliveryExporter, ATakenMetricsPortEndsTheStartAndAnotherPortServes) {
  // Binding is enough to occupy the port; the socket does not need to listen. It must stay open
  // until the end of the test, because start_ready has to run into it as well.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(metrics_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // start_ready changes metrics_port when it retries, so the first value is kept for the
  // comparison.
  const int taken = metrics_port;

  ExporterProcess refused(DELIVERY_BINARY, env());
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(refused.err().find("cannot listen on 0.0.0.0:" + std::to_string(taken)), std::string::npos) << refused.err();

  // The first attempt uses the taken port again. Its "cannot listen on" message is what makes
  // start_ready pick a new port instead of reporting a failure.
  const auto exporter = start_ready(DELIVERY_BINARY, env());
  ASSERT_TRUE(exporter);
  EXPECT_NE(metrics_port, taken);
  EXPECT_EQ(scrape().status, 200);
  ::close(holder);
}

using VodExporter = ExportersFixture;

// Checks the idle output first, then four events from three viewers, then how one incomplete event
// blocks the scrape until the same viewer sends a complete one.
TEST_F(VodExporter, PublishesViewersPerVodAndDevice) {
  const auto exporter = start_ready(VOD_BINARY, env());
  ASSERT_TRUE(exporter);
  // With no events the vod family has its headers but no samples, while the five devices are
  // listed at zero. Unlike the delivery program's output, there is no CajaLinux line.
  const std::string idle =
      "# HELP tavio_vod_delivery_viewers Audience per vod(last minute)\n"
      "# TYPE tavio_vod_delivery_viewers gauge\n"
      "# HELP tavio_vod_delivery_viewers Audience per device(last minute)\n"
      "# TYPE tavio_vod_delivery_viewers gauge\n"
      "tavio_vod_delivery_viewers{ua=\"Browser\"} 0.0\n"
      "tavio_vod_delivery_viewers{ua=\"Mobile\"} 0.0\n"
      "tavio_vod_delivery_viewers{ua=\"Roku\"} 0.0\n"
      "tavio_vod_delivery_viewers{ua=\"Smart-TV\"} 0.0\n"
      "tavio_vod_delivery_viewers{ua=\"STB\"} 0.0\n";
  // The endpoint opens just before the collector is registered.
  EXPECT_TRUE(eventually([&] { return scrape().body == idle; })) << scrape().body;
  const std::string t = now();
  push("access_vod", R"({"ts":)" + t + R"(,"rt":"a","ua":"tavio-roku","vod":"9"})");
  push("access_vod", R"({"ts":)" + t + R"(,"rt":"b","ua":"StbLinux","vod":"10"})");
  // c moves from vod A to vod 10 with the next event, so A must not appear below. A null ua is
  // accepted, and like the empty one it counts for no device.
  push("access_vod", R"({"ts":)" + t + R"(,"rt":"c","ua":null,"vod":"A"})");
  push("access_vod", R"({"ts":)" + t + R"(,"rt":"c","ua":"","vod":"10"})");
  ASSERT_TRUE(drained("access_vod"));
  ASSERT_TRUE(eventually([&] { return count_of(exporter->out(), "access_vod collected from redis") == 4; }));
  // Vod 10 has b and c, vod 9 has a. The samples are in text order, so "10" comes before "9". Only
  // a adds to a device; StbLinux leaves STB at 0.0 here.
  EXPECT_EQ(scrape().body,
            "# HELP tavio_vod_delivery_viewers Audience per vod(last minute)\n"
            "# TYPE tavio_vod_delivery_viewers gauge\n"
            "tavio_vod_delivery_viewers{vod=\"10\"} 2.0\n"
            "tavio_vod_delivery_viewers{vod=\"9\"} 1.0\n"
            "# HELP tavio_vod_delivery_viewers Audience per device(last minute)\n"
            "# TYPE tavio_vod_delivery_viewers gauge\n"
            "tavio_vod_delivery_viewers{ua=\"Browser\"} 0.0\n"
            "tavio_vod_delivery_viewers{ua=\"Mobile\"} 0.0\n"
            "tavio_vod_delivery_viewers{ua=\"Roku\"} 1.0\n"
            "tavio_vod_delivery_viewers{ua=\"Smart-TV\"} 0.0\n"
            "tavio_vod_delivery_viewers{ua=\"STB\"} 0.0\n");

  // An event without vod fails the scrape: 500, nothing published, the exporter goes on.
  push("access_vod", R"({"ts":)" + t + R"(,"rt":"d","ua":"x"})");
  ASSERT_TRUE(drained("access_vod"));
  // One event without vod is enough to fail the whole scrape, including the samples for vods 9 and
  // 10.
  ASSERT_TRUE(eventually([&] { return scrape().status == 500; }));
  EXPECT_NE(exporter->out().find("scrape failed: event has no member vod"), std::string::npos);
  push("access_vod", R"({"ts":)" + t + R"(,"rt":"d","ua":"x","vod":"9"})");  // d's last event replaces it
  ASSERT_TRUE(drained("access_vod"));
  // a and d now both watch vod 9, hence 2.0; the reply recovers without a restart.
  ASSERT_TRUE(eventually([&] { return scrape().body.find("tavio_vod_delivery_viewers{vod=\"9\"} 2.0") != std::string::npos; }));
  EXPECT_TRUE(exporter->running());
}

using PortalExporter = ExportersFixture;

// Two screens of the same account u1, one mobile and one browser, plus a malformed value. The test
// looks for one sample of each screen in the body and then at the log file and standard error,
// which use different time formats.
TEST_F(PortalExporter, PublishesTheTenFamiliesAndLogsInBothFormats) {
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal 1"})");
  const auto exporter = start_ready(PORTAL_BINARY, env());
  ASSERT_TRUE(exporter);
  const std::string t = now();
  push("audience", R"({"ts":)" + t + R"(,"rt":"r1","acc":"u1","dom":"p.example","ua":"tavio-mobile/2.0 (iPhone; iOS 16/1) build/7","ch":1})");
  push("audience", R"({"ts":)" + t + R"(,"rt":"r2","acc":"u1","ua":"Mozilla/5.0 (X11; Linux x86_64; rv:118.0) Gecko/20100101 Firefox/118.0","ch":1})");
  push("audience", "{broken");
  ASSERT_TRUE(drained("audience"));
  // The malformed value is logged as collected too, so three lines mean that all pushes were taken
  // in.
  ASSERT_TRUE(eventually([&] { return count_of(read_file(dir + "/portal.log"), "audience collected from redis") == 3; }));

  const std::string body = scrape().body;
  // The slashes of the user agent become spaces in the label: "iOS 16/1) build/7" ends up as "iOS
  // 16 1 build 7". The address is the second one printed by the fixture's fake ip command, not the
  // loopback one.
  EXPECT_NE(body.find("platform_details_screens_audience{domain=\"p.example - 203.0.113.7\",platform=\"Mobile\","
                      "platformDetails=\"iPhone; iOS 16 1 build 7\",provider=\"\"} 1.0\n"),
            std::string::npos)
      << body;
  // r2 has no dom, so its domain label falls back to "Desconhecido".
  EXPECT_NE(body.find("channel_platform_unique_accounts_audience{channel=\"Canal 1\",domain=\"Desconhecido - 203.0.113.7\","
                      "platform=\"Browser\",provider=\"\"} 1.0\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(count_of(body, "# TYPE "), 10u);

  const std::string log = read_file(dir + "/portal.log");
  // The log file has times to the second, followed directly by a space; standard error adds a
  // comma and three digits of milliseconds. Each pattern rejects the other format.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARNING While\.\.\.\n)"))) << log;
  EXPECT_TRUE(std::regex_search(exporter->err(), std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING While\.\.\.\n)")))
      << exporter->err();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(DEBUG failed to get key access from redis: .+\n)")));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(DEBUG Execution time: \d+\.\d{6} ms\n)")));
  // No directory is configured: no lookup, and the missing node key is never read.
  EXPECT_EQ(log.find("get_provider_name"), std::string::npos);
}

TEST_F(PortalExporter, RunsWithoutAnIpCommandAndWithoutChannels) {
  auto settings = env();
  // The fixture does not create this folder, so a lookup of ip through PATH finds nothing. The
  // exporter itself still starts, because execve takes its path as given.
  settings["PATH"] = dir + "/empty";
  const auto exporter = start_ready(PORTAL_BINARY, settings);
  ASSERT_TRUE(exporter);
  // The endpoint opens before the collector is registered: scrape until a collection has run.
  ASSERT_TRUE(eventually([&] {
    // The reply is ignored; the request is made to trigger a collection.
    scrape();
    return exporter->out().find("Error to connect in KVS!\n") != std::string::npos;
  })) << exporter->out();
  EXPECT_EQ(scrape().body, "");
  // rfind with position 0 tests for a prefix: the failed ip call must be the very first output.
  EXPECT_EQ(exporter->out().rfind("get_public_ip_edge e: ", 0), 0u) << exporter->out();
}

// Values from events and documents reach the log and standard output with their control characters
// escaped: a line break inside one never starts a record or a line of its own.
TEST_F(PortalExporter, ValuesCannotForgeLogRecordsOrPrintedLines) {
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal 1"})");
  const auto exporter = start_ready(PORTAL_BINARY, env());
  ASSERT_TRUE(exporter);
  // Inside the raw string, \n is a JSON escape of two characters. It turns into a real line break
  // only when the exporter parses the event.
  push("audience", R"({"ts":)" + now() + R"(,"rt":"r1","acc":"u1","ua":"x","ch":"x\n2026-01-01 00:00:00 ERROR forged"})");
  ASSERT_TRUE(drained("audience"));
  ASSERT_TRUE(eventually([&] {
    scrape();
    return read_file(dir + "/portal.log").find("set_audience_metric: e=") != std::string::npos;
  }));
  const std::string log = read_file(dir + "/portal.log");
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00 ERROR forged"), std::string::npos) << log;
  // In the log the break must appear as a backslash and an n, keeping the whole value within one
  // record.
  EXPECT_NE(log.find("no channel document has: x\\n2026-01-01 00:00:00 ERROR forged\n"), std::string::npos) << log;
  EXPECT_EQ(exporter->err().find("\n2026-01-01 00:00:00 ERROR forged"), std::string::npos);

  // Ends the first exporter so that its metrics port is free for the delivery program, which is
  // started with the same port.
  exporter->stop();
  channel("ch:QX1", R"({"uid":1,"gid":5,"name":"Canal\rB\n2026-01-01 forged"})");
  const auto delivery = start_ready(DELIVERY_BINARY, env());
  ASSERT_TRUE(delivery);
  ASSERT_TRUE(eventually([&] {
    scrape();
    return delivery->out().find("channel Canal") != std::string::npos;
  }));
  const std::string out = delivery->out();
  // The line breaks at both ends of the search text require the escaped name to fill exactly one
  // printed line.
  EXPECT_NE(out.find("\nchannel Canal\\rB\\n2026-01-01 forged\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2026-01-01 forged"), std::string::npos) << out;
}

TEST_F(PortalExporter, StartUpFailsOnALogFileInAMissingFolderAndCreatesNoFolder) {
  auto settings = env();
  settings["PORTAL_LOG_FILE"] = dir + "/no-such-folder/portal.log";
  ExporterProcess exporter(PORTAL_BINARY, settings);
  EXPECT_EQ(exporter.wait_exit(), 1);
  EXPECT_NE(exporter.err().find("cannot open the log file " + dir + "/no-such-folder/portal.log for appending"),
            std::string::npos)
      << exporter.err();
  EXPECT_FALSE(std::filesystem::exists(dir + "/no-such-folder"));
}

TEST_F(PortalExporter, StartUpFailsOnAnUnwritableLogOrMissingRules) {
  auto settings = env();
  // A path below a regular file cannot be opened, whatever the user's permissions.
  settings["PORTAL_LOG_FILE"] = dir + "/broker.yml/portal.log";  // under a plain file
  ExporterProcess exporter(PORTAL_BINARY, settings);
  EXPECT_EQ(exporter.wait_exit(), 1);
  EXPECT_NE(exporter.err().find("cannot open the log file"), std::string::npos) << exporter.err();
  // Restores the usable log path, so the second start can fail only on the rules file.
  settings = env();
  settings["UAP_REGEXES"] = dir + "/missing.yaml";
  ExporterProcess again(PORTAL_BINARY, settings);
  EXPECT_EQ(again.wait_exit(), 1);
  EXPECT_NE(again.err().find("user-agent rules"), std::string::npos) << again.err();
}

}  // namespace
}  // namespace zelk::exporters::testing
