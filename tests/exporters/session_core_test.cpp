// The last-minute window, the reduction to one event per refresh token, the device class, and the
// exposition text.
#include <gtest/gtest.h>

#include <cmath>

#include "app/json/json.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/session_core.h"

namespace zelk::exporters {
namespace {

constexpr std::int64_t T = 1'700'000'000;

json::value event(std::string_view text) { return json::parse(text); }

std::vector<std::string> rts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(json::dumps(*json::find(*e, "rt")) + "@" + json::dumps(*json::find(*e, "ts")));
  return out;
}

TEST(LastMinuteWindow, KeepsStampsStrictlyAfterTheTruncatedTimeMinus60) {
  std::vector<std::string> dropped;
  SessionCore core([&](std::string_view line) { dropped.emplace_back(line); }, [] { return T; });
  for (const std::string& ts : std::vector<std::string>{std::to_string(T - 61), std::to_string(T - 60), std::to_string(T - 59), std::to_string(T),
                               std::to_string(T + 30), std::to_string(T - 60) + ".5", std::to_string(T - 60) + ".0",
                               "18446744073709551615"}) {
    core.put(event(R"({"rt":"r","ts":)" + ts + "}"));
  }
  const auto kept = core.window();
  EXPECT_EQ(rts(kept), (std::vector<std::string>{"\"r\"@" + std::to_string(T - 59), "\"r\"@" + std::to_string(T),
                                                 "\"r\"@" + std::to_string(T + 30), "\"r\"@1699999940.5",
                                                 "\"r\"@18446744073709551615"}));
  EXPECT_EQ(core.size(), kept.size());  // the list itself was replaced
  EXPECT_TRUE(dropped.empty());
  EXPECT_TRUE(SessionCore().window().empty());
}

TEST(LastMinuteWindow, DropsEventsThatCouldNeverBeCountedAndSaysSo) {
  std::vector<std::string> dropped;
  SessionCore core([&](std::string_view line) { dropped.emplace_back(line); }, [] { return T; });
  const std::string ts = std::to_string(T);
  for (const std::string& text : std::vector<std::string>{"[1]", "\"x\"", "5", R"({"rt":"a"})", R"({"rt":"a","ts":"1"})",
                                 R"({"rt":"a","ts":true})", R"({"rt":"a","ts":null})", R"({"ts":)" + ts + "}",
                                 R"({"rt":null,"ts":)" + ts + "}", R"({"rt":[1],"ts":)" + ts + "}",
                                 R"({"rt":"ok","ts":)" + ts + "}", R"({"rt":7,"ts":)" + ts + "}"}) {
    core.put(event(text));
  }
  EXPECT_EQ(rts(core.window()), (std::vector<std::string>{"\"ok\"@" + ts, "7@" + ts}));
  ASSERT_EQ(dropped.size(), 10u);
  EXPECT_EQ(dropped[0], "dropped an event that is not a JSON object");
  EXPECT_EQ(dropped[3], "dropped an event without a numeric ts");
  EXPECT_EQ(dropped[7], "dropped an event without a text or number rt");
  // Gone for good: the next window reports nothing again.
  dropped.clear();
  core.window();
  EXPECT_TRUE(dropped.empty());
}

TEST(LastMinuteWindow, PutPrunesALargeListWithoutAScrape) {
  std::int64_t now = T;
  SessionCore core({}, [&] { return now; });
  for (int i = 0; i < 70'000; ++i) core.put(event(R"({"rt":"a","ts":)" + std::to_string(T) + "}"));
  now = T + 120;  // every event so far has left any later window
  for (int i = 0; i < 70'000; ++i) core.put(event(R"({"rt":"b","ts":)" + std::to_string(now) + "}"));
  EXPECT_LT(core.size(), 140'000u);
  EXPECT_EQ(core.window().size(), 70'000u);
}

TEST(Reduction, KeepsTheLastReceivedEventOfEachRefreshTokenInTokenOrder) {
  auto reduce = [](std::vector<std::string> texts) {
    std::vector<Event> data;
    for (const auto& t : texts) data.push_back(std::make_shared<const json::value>(event(t)));
    return rts(format_rt_group(data));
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
            (std::vector<std::string>{"-2@4", "1@3", "\"1\"@1"}));
  EXPECT_TRUE(reduce({}).empty());

  std::vector<Event> data;
  for (const char* t : {R"({"rt":"b","ts":1})", R"({"rt":"a","ts":2})", R"({"rt":"b","ts":3})"}) {
    data.push_back(std::make_shared<const json::value>(event(t)));
  }
  const auto groups = grouped_session_tokens(data);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].rt->get_string(), "a");
  EXPECT_EQ(rts(groups[1].events), (std::vector<std::string>{"\"b\"@1", "\"b\"@3"}));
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

TEST(LabelsAndKeys, TextFormsAndEquality) {
  EXPECT_EQ(label_text(json::parse(R"("Canal 1")")), "Canal 1");
  EXPECT_EQ(label_text(json::parse("null")), "");
  EXPECT_EQ(label_text(json::parse("7")), "7");
  EXPECT_EQ(label_text(json::parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(label_text(json::parse("1.5")), "1.5");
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
