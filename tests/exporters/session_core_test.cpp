// The last-minute window, the reduction to one event per refresh token, the device class, and the
// exposition text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "app/json/json.h"
#include "exporters/delivery/vod_collector.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/session_core.h"
#include "tests/exporters/test_log.h"

namespace zelk::exporters {
namespace {

constexpr std::int64_t T = 1'700'000'000;

json::value event(std::string_view text) { return json::parse(text); }

SessionCore live_core(std::function<std::int64_t()> now, std::vector<std::string>* dropped = nullptr) {
  return SessionCore(SessionCore::Options{
      decode_live_event, {}, [dropped](std::string_view line) { if (dropped) dropped->emplace_back(line); }, std::move(now)});
}

std::string rt_at(const SessionRecord& record) {
  return json::dumps(record.rt->value) + "@" + fmt::format("{}", record.ts);
}
std::vector<std::string> rts(const std::vector<SessionRecord>& records) {
  std::vector<std::string> out;
  for (const SessionRecord& r : records) out.push_back(rt_at(r));
  return out;
}
std::vector<std::string> rts(const Reduced& reduced) {
  std::vector<std::string> out;
  for (const ReducedEvent& e : reduced.events()) out.push_back(rt_at(reduced.record(e)));
  return out;
}

TEST(LastMinuteWindow, KeepsStampsStrictlyAfterTheTruncatedTimeMinus60AndAtMostAMinuteAhead) {
  std::vector<std::string> dropped;
  SessionCore core = live_core([] { return T; }, &dropped);
  for (const std::string& ts : std::vector<std::string>{std::to_string(T - 61), std::to_string(T - 60), std::to_string(T - 59), std::to_string(T),
                               std::to_string(T + 30), std::to_string(T - 60) + ".5", std::to_string(T - 60) + ".0",
                               std::to_string(T + 60), std::to_string(T + 60) + ".5", "9999999999", "18446744073709551615"}) {
    core.put(event(R"({"rt":"r","ts":)" + ts + "}"));
  }
  const Window kept = core.window();
  EXPECT_EQ(rts(*kept), (std::vector<std::string>{"\"r\"@" + std::to_string(T - 59), "\"r\"@" + std::to_string(T),
                                                  "\"r\"@" + std::to_string(T + 30), "\"r\"@1699999940.5",
                                                  "\"r\"@" + std::to_string(T + 60)}));
  EXPECT_EQ(core.size(), kept->size());  // the list itself was replaced
  EXPECT_EQ(dropped, std::vector<std::string>(3, "dropped an event stamped more than 60 seconds ahead of the clock"));
  EXPECT_TRUE(live_core(system_epoch_seconds).window()->empty());
}

TEST(LastMinuteWindow, DropsEventsThatCouldNeverBeCountedAndSaysSo) {
  std::vector<std::string> dropped;
  SessionCore core = live_core([] { return T; }, &dropped);
  const std::string ts = std::to_string(T);
  for (const std::string& text : std::vector<std::string>{"[1]", "\"x\"", "5", R"({"rt":"a"})", R"({"rt":"a","ts":"1"})",
                                 R"({"rt":"a","ts":true})", R"({"rt":"a","ts":null})", R"({"ts":)" + ts + "}",
                                 R"({"rt":null,"ts":)" + ts + "}", R"({"rt":[1],"ts":)" + ts + "}",
                                 R"({"rt":"ok","ts":)" + ts + "}", R"({"rt":7,"ts":)" + ts + "}"}) {
    core.put(event(text));
  }
  EXPECT_EQ(rts(*core.window()), (std::vector<std::string>{"\"ok\"@" + ts, "7@" + ts}));
  ASSERT_EQ(dropped.size(), 10u);
  EXPECT_EQ(dropped[0], "dropped an event that is not a JSON object");
  EXPECT_EQ(dropped[3], "dropped an event without a numeric ts");
  EXPECT_EQ(dropped[7], "dropped an event without a text or number rt");
  // Gone for good: the next window reports nothing again.
  dropped.clear();
  core.window();
  EXPECT_TRUE(dropped.empty());
}

TEST(LastMinuteWindow, PutPrunesALargeListWithoutAScrapeButNeverWhatALaterWindowKeeps) {
  std::int64_t now = T;
  SessionCore core = live_core([&] { return now; });
  for (int i = 0; i < 70'000; ++i) core.put(event(R"({"rt":"a","ts":)" + std::to_string(T) + "}"));
  core.put(event(R"({"rt":"ahead","ts":)" + std::to_string(T + 150) + "}"));
  now = T + 120;  // every event so far but the one ahead has left any later window
  for (int i = 0; i < 70'000; ++i) core.put(event(R"({"rt":"b","ts":)" + std::to_string(now) + "}"));
  EXPECT_LT(core.size(), 140'000u);
  EXPECT_EQ(core.window()->size(), 70'001u);
}

// The scrape reads the clock under the mutex: a prune in put, on a later second, cannot fall between
// the scrape's clock reading and its window and remove an event that the scrape must count.
TEST(LastMinuteWindow, APruneCannotFallBetweenTheScrapesClockAndItsWindow) {
  int reading = 0;
  SessionCore* shared = nullptr;
  SessionCore core = live_core([&]() -> std::int64_t {
    if (++reading != 1) return T + 1;
    // The scrape's reading: when the mutex is free, a put now prunes the full list on the next second.
    std::thread([&] {
      if (shared->mutex().try_lock()) {
        shared->mutex().unlock();
        shared->put(event(R"({"rt":"late","ts":)" + std::to_string(T + 1) + "}"));
      }
    }).join();
    return T;
  });
  shared = &core;
  reading = 2;  // the puts below may prune on their own clock reading
  core.put(event(R"({"rt":"edge","ts":)" + std::to_string(T - 59) + "}"));
  for (int i = 1; i < (1 << 16) - 1; ++i) core.put(event(R"({"rt":"x","ts":)" + std::to_string(T) + "}"));
  reading = 0;
  const Window window = core.window();
  ASSERT_FALSE(window->empty());
  EXPECT_EQ(rt_at(window->front()), "\"edge\"@" + std::to_string(T - 59));
}

TEST(Reduction, KeepsTheLastReceivedEventOfEachRefreshTokenInTokenOrder) {
  auto reduce = [](std::vector<std::string> texts) {
    SessionCore core = live_core([] { return std::int64_t{40}; });
    for (const auto& t : texts) core.put(event(t));
    return rts(core.format_rt_group(core.window()));
  };
  EXPECT_EQ(reduce({R"({"rt":"x","ts":10})", R"({"rt":"x","ts":30})", R"({"rt":"x","ts":20})"}),
            std::vector<std::string>{"\"x\"@20"});
  EXPECT_EQ(reduce({R"({"rt":"b","ts":1})", R"({"rt":"a","ts":2})", R"({"rt":"b","ts":3})"}),
            (std::vector<std::string>{"\"a\"@2", "\"b\"@3"}));
  EXPECT_EQ(reduce({R"({"rt":"a","ts":1})", R"({"rt":"B","ts":2})", R"({"rt":"é","ts":3})", R"({"rt":"z","ts":4})"}),
            (std::vector<std::string>{"\"B\"@2", "\"a\"@1", "\"z\"@4", "\"é\"@3"}));
  // Long tokens that share their first bytes, and a text that only a zero byte makes longer.
  EXPECT_EQ(reduce({R"({"rt":"token-AAAA-2","ts":1})", R"({"rt":"token-AAAA-10","ts":2})",
                    R"({"rt":"token-AAAA-2","ts":3})", R"({"rt":"ab\u0000","ts":4})", R"({"rt":"ab","ts":5})"}),
            (std::vector<std::string>{"\"ab\"@5", "\"ab\\u0000\"@4", "\"token-AAAA-10\"@2", "\"token-AAAA-2\"@3"}));
  // Numbers by value (1 and 1.0 are one token), before texts.
  EXPECT_EQ(reduce({R"({"rt":"1","ts":1})", R"({"rt":1.0,"ts":2})", R"({"rt":1,"ts":3})", R"({"rt":-2,"ts":4})"}),
            (std::vector<std::string>{"-2@4", "1.0@3", "\"1\"@1"}));
  EXPECT_TRUE(reduce({}).empty());
}

// Later scrapes keep the order of the tokens already ordered and merge in the new ones; a token that
// left the window and comes back takes its place again.
TEST(Reduction, StaysInTokenOrderAcrossScrapes) {
  std::int64_t now = T;
  SessionCore core = live_core([&] { return now; });
  auto put = [&](const char* rt, std::int64_t ts) {
    core.put(event(std::string(R"({"rt":")") + rt + R"(","ts":)" + std::to_string(ts) + "}"));
  };
  for (const char* rt : {"m", "d", "t"}) put(rt, T);
  EXPECT_EQ(rts(core.format_rt_group(core.window())).size(), 3u);
  put("a", T + 1);
  put("p", T + 1);
  put("d", T + 1);
  put("z", T + 1);
  EXPECT_EQ(rts(core.format_rt_group(core.window())),
            (std::vector<std::string>{"\"a\"@" + std::to_string(T + 1), "\"d\"@" + std::to_string(T + 1),
                                      "\"m\"@" + std::to_string(T), "\"p\"@" + std::to_string(T + 1),
                                      "\"t\"@" + std::to_string(T), "\"z\"@" + std::to_string(T + 1)}));
  now = T + 60;  // only the second batch is left
  put("m", T + 60);
  put("b", T + 60);
  EXPECT_EQ(rts(core.format_rt_group(core.window())),
            (std::vector<std::string>{"\"a\"@" + std::to_string(T + 1), "\"b\"@" + std::to_string(T + 60),
                                      "\"d\"@" + std::to_string(T + 1), "\"m\"@" + std::to_string(T + 60),
                                      "\"p\"@" + std::to_string(T + 1), "\"z\"@" + std::to_string(T + 1)}));
}

// An event stamped far ahead of the clock is dropped at the window: it is neither a viewer for ever nor,
// when it could not be counted, a failure of every later scrape.
TEST(Reduction, AnEventFarAheadNeitherCountsNorBreaksLaterScrapes) {
  testing::TestLines out;
  vod::JsonCollector collector(out, [] { return T; });
  const std::string t = std::to_string(T);
  collector.put(event(R"({"ts":9999999999,"rt":"ghost","ua":"tavio-stb","vod":"v"})"));
  collector.put(event(R"({"ts":9999999999,"rt":"bad","ua":"x"})"));  // no vod: its scrapes would fail
  collector.put(event(R"({"ts":)" + t + R"(,"rt":"ok","ua":"tavio-stb","vod":"v"})"));
  for (int scrape = 0; scrape < 2; ++scrape) {
    const auto families = collector.collect();
    ASSERT_EQ(families[0].samples.size(), 1u);
    EXPECT_EQ(families[0].samples[0].value, 1);
    EXPECT_EQ(families[1].samples[4].value, 1);  // STB
  }
  EXPECT_EQ(out.lines(), std::vector<std::string>(2, "dropped an event stamped more than 60 seconds ahead of the clock"));
}

// A number too large for a double is read as an infinity, as Python reads it. An event holding one is
// kept and counted like an event holding any other value: as a label, or as the user agent that is
// no text and fails the scrape, not as a failure where the event is put.
TEST(Reduction, InfinitiesInEventsAreValuesLikeOthers) {
  const auto scrape = [](std::string_view ua, std::string_view vod) {
    testing::TestLines out;
    vod::JsonCollector collector(out, [] { return T; });
    const std::string text = fmt::format(R"({{"ts":{},"rt":"a","ua":{},"vod":{}}})", T, ua, vod);
    collector.put(event(text));
    try {
      return exposition_text(collector.collect());
    } catch (const std::exception& error) {
      return std::string("failed: ") + error.what();
    }
  };
  EXPECT_NE(scrape(R"("tavio-stb")", "[1e999,-1e999]").find(R"(tavio_vod_delivery_viewers{vod="[Infinity,-Infinity]"} 1.0)"),
            std::string::npos);
  EXPECT_EQ(scrape("1e999", R"("v")"), "failed: user agent is not text: Infinity");
  EXPECT_EQ(scrape("5", R"("v")"), "failed: user agent is not text: 5");
}

TEST(DeviceClass, FollowsTheTestsInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("")", "Nao identificado"},
      {"null", "Nao identificado"},
      {"0", "Nao identificado"},
      {"false", "Nao identificado"},
      {"[]", "Nao identificado"},
      {"{}", "Nao identificado"},
      {R"("TAVIO-STB/1.0 StbLinux")", "STB"},
      {R"("tavio-roku/2 smart tv")", "Roku"},
      {R"("tavio-ro\u212au/2")", "Roku"},  // KELVIN SIGN lower-cases to k
      {R"j("Tavio-Mobile/3.1 (Android 12; SM-A525M)")j", "Mobile"},
      {R"j("Mozilla/5.0 (SmartTV; Tizen)")j", "Smart-TV"},
      {R"("TV set, smart one")", "Smart-TV"},
      {R"("SmartThing/1.0")", "Browser"},
      {R"("box StbLinux 4")", "CajaLinux"},
      {R"("box stBlINUX 4")", "CajaLinux"},
      {R"j("Mozilla/5.0 (X11; Linux x86_64) Firefox/118.0")j", "Browser"},
  };
  for (const auto& [ua, expected] : cases) {
    EXPECT_EQ(get_platform_by_user_agent(json::parse(ua)), expected) << ua;
  }
  for (const char* bad : {"5", "true", "[1]", R"({"a":1})"}) {
    EXPECT_THROW(get_platform_by_user_agent(json::parse(bad)), json::TypeError) << bad;
  }
}

TEST(UserAgentCache, ClassifiesEachTextOnceAndStaysBounded) {
  int details = 0;
  UserAgentCache cache(
      [&](std::string_view platform, std::string_view ua) {
        ++details;
        return std::string(platform) + "|" + std::string(ua);
      },
      2);
  const UserAgentRef stb = cache.facts("tavio-stb/1");
  EXPECT_EQ(stb->platform, "STB");
  EXPECT_EQ(stb->detail, "STB|tavio-stb/1");
  EXPECT_EQ(cache.facts("tavio-stb/1"), stb);
  EXPECT_EQ(details, 1);
  cache.facts("Mozilla/5.0");
  cache.facts("tavio-stb/1");  // used last: the browser is forgotten first
  cache.facts("SmartTV");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.facts("tavio-stb/1"), stb);
  EXPECT_EQ(details, 3);
  EXPECT_EQ(cache.facts("Mozilla/5.0")->platform, "Browser");  // classified again
  EXPECT_EQ(details, 4);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(stb->detail, "STB|tavio-stb/1");  // a record keeps what it was given
  EXPECT_EQ(cache.unidentified()->platform, "Nao identificado");
}

TEST(LabelsAndKeys, TextFormsAndEquality) {
  EXPECT_EQ(label_text(json::parse(R"("Canal 1")")), "Canal 1");
  EXPECT_EQ(label_text(json::parse("null")), "");
  EXPECT_EQ(label_text(json::parse("7")), "7");
  EXPECT_EQ(label_text(json::parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(label_text(json::parse("1.5")), "1.5");
  // Integers beyond 64 bits are numbers, written as read and compared exactly.
  EXPECT_EQ(label_text(json::parse("123456789012345678901234")), "123456789012345678901234");
  EXPECT_NE(equality_key(json::parse("123456789012345678901234")), equality_key(json::parse(R"("123456789012345678901234")")));
  EXPECT_NE(equality_key(json::parse("123456789012345678901234")), equality_key(json::parse("123456789012345678901235")));
  EXPECT_EQ(equality_key(json::parse("100000000000000000000")), equality_key(json::parse("1e20")));
  EXPECT_EQ(label_text(json::parse("true")), "true");
  EXPECT_EQ(equality_key(json::parse("5")), equality_key(json::parse("5.0")));
  EXPECT_NE(equality_key(json::parse("5")), equality_key(json::parse(R"("5")")));
  EXPECT_NE(equality_key(json::parse("9007199254740993")), equality_key(json::parse("9007199254740992.0")));
  const json::value a = json::parse("1"), b = json::parse(R"("x")"), n = json::parse("null");
  EXPECT_THROW(check_orderable(std::vector<const json::value*>{&a, &b}), json::TypeError);
  EXPECT_THROW(check_orderable(std::vector<const json::value*>{&n, &n}), json::TypeError);
  EXPECT_NO_THROW(check_orderable(std::vector<const json::value*>{&n}));
}

TEST(Exposition, WritesWhatThePythonClientWrites) {
  EXPECT_EQ(format_value(0), "0.0");
  EXPECT_EQ(format_value(3), "3.0");
  EXPECT_EQ(format_value(999999), "999999.0");
  EXPECT_EQ(format_value(1000000), "1e+06");
  EXPECT_EQ(format_value(1234567), "1.234567e+06");
  EXPECT_EQ(format_value(1e10), "1e+010");
  EXPECT_EQ(format_value(1.5), "1.5");
  EXPECT_EQ(format_value(INFINITY), "+Inf");

  std::vector<GaugeFamily> families(3);
  families[0] = GaugeFamily{"tavio_delivery_viewers", "Audience per channel(last minute)", {}};
  families[0].add({{"ch", "Canal \"1\"\\\nB\té"}}, 3);
  families[0].add({{"ch", ""}}, 0);
  families[1] = GaugeFamily{"tavio_delivery_viewers", "Help with \\ and\nnew line", {}};
  families[2] = GaugeFamily{"m", "h", {}};
  families[2].add({{"provider", "P"}, {"domain", "d"}, {"channel", "c"}}, 2);
  families[2].add({}, 1);
  EXPECT_EQ(exposition_text(families),
            "# HELP tavio_delivery_viewers Audience per channel(last minute)\n"
            "# TYPE tavio_delivery_viewers gauge\n"
            "tavio_delivery_viewers{ch=\"Canal \\\"1\\\"\\\\\\nB\té\"} 3.0\n"
            "tavio_delivery_viewers{ch=\"\"} 0.0\n"
            "# HELP tavio_delivery_viewers Help with \\\\ and\\nnew line\n"
            "# TYPE tavio_delivery_viewers gauge\n"
            "# HELP m h\n"
            "# TYPE m gauge\n"
            "m{channel=\"c\",domain=\"d\",provider=\"P\"} 2.0\n"
            "m 1.0\n");
}

TEST(Exposition, ARegistryPublishesNothingWhenACollectorFails) {
  struct Fixed : Collector {
    std::vector<GaugeFamily> collect() override { return {GaugeFamily{"a", "b", {}}}; }
  } fixed;
  struct Failing : Collector {
    std::vector<GaugeFamily> collect() override { throw std::runtime_error("boom"); }
  } failing;
  Registry registry;
  EXPECT_EQ(registry.scrape(), "");
  registry.register_collector(fixed);
  EXPECT_THROW(registry.register_collector(fixed), std::invalid_argument);
  EXPECT_EQ(registry.scrape(), "# HELP a b\n# TYPE a gauge\n");
  registry.register_collector(failing);
  EXPECT_THROW(registry.scrape(), std::runtime_error);
}

}  // namespace
}  // namespace zelk::exporters
