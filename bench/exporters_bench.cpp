// User-agent parsing over uap-core's test user agents (fast path against trying every rule in
// order), and one portal scrape over 100,000 sessions against one parser pass over their user agents.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <yaml-cpp/yaml.h>

#include <random>

#include "app/json/json.h"
#include "exporters/portal/lines.h"
#include "exporters/portal/portal_collector.h"
#include "exporters/portal/session_core.h"
#include "exporters/portal/ua_parser.h"

namespace {

using namespace zelk::exporters;

const UaParser& parser() {
  static const UaParser rules("/usr/share/uap-core/regexes.yaml");
  return rules;
}

const std::vector<std::string>& test_agents() {
  static const std::vector<std::string> agents = [] {
    std::vector<std::string> out;
    for (const auto& c : YAML::LoadFile("/usr/share/uap-core/tests/test_ua.yaml")["test_cases"]) {
      out.push_back(c["user_agent_string"].as<std::string>());
    }
    return out;
  }();
  return agents;
}

void BM_ParseUserAgents(benchmark::State& state) {
  const auto& agents = test_agents();
  for (const auto& a : agents) benchmark::DoNotOptimize(parser().parse(a));  // warm the automata
  for (auto _ : state) {
    for (const auto& a : agents) benchmark::DoNotOptimize(parser().parse(a));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * agents.size()));
}
BENCHMARK(BM_ParseUserAgents)->Unit(benchmark::kMillisecond);

void BM_ParseUserAgentsRuleByRule(benchmark::State& state) {
  const auto& agents = test_agents();
  for (auto _ : state) {
    for (const auto& a : agents) benchmark::DoNotOptimize(parser().parse_sequential(a));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * agents.size()));
}
BENCHMARK(BM_ParseUserAgentsRuleByRule)->Unit(benchmark::kMillisecond);

// 100,000 sessions: browsers from uap-core's desktop and mobile cases, the app on many devices, smart
// TVs, set-top boxes, Roku, Linux boxes and empty user agents.
struct Sessions {
  std::vector<Event> events;
  std::vector<std::string> agents;
  portal::ChannelMap channels;
};

const Sessions& sessions() {
  static const Sessions built = [] {
    Sessions s;
    std::vector<std::string> browsers;
    for (const auto& a : test_agents()) {
      if (a.find("Mozilla/5.0") == 0) browsers.push_back(a);
    }
    std::mt19937 random(7);
    for (int c = 0; c < 200; ++c) {
      s.channels.put({zelk::json::value(c), zelk::json::value(c % 10), zelk::json::value("Canal " + std::to_string(c))});
    }
    const int kSessions = 100'000;
    for (int i = 0; i < kSessions; ++i) {
      const int kind = static_cast<int>(random() % 100);
      std::string ua;
      if (kind < 45) {
        ua = browsers[random() % browsers.size()];
      } else if (kind < 70) {
        ua = "tavio-mobile/3." + std::to_string(random() % 10) + " (Android " + std::to_string(9 + random() % 5) +
             "; SM-A" + std::to_string(100 + random() % 400) + "M)";
      } else if (kind < 82) {
        ua = (random() % 2 ? "Mozilla/5.0 (SMART-TV; Linux; Tizen 6." : "Mozilla/5.0 (Web0S; SmartTV) webOS ") +
             std::to_string(random() % 10);
      } else if (kind < 90) {
        ua = "tavio-stb/2." + std::to_string(random() % 5);
      } else if (kind < 95) {
        ua = "tavio-roku/1." + std::to_string(random() % 5);
      } else if (kind < 98) {
        ua = "Box StbLinux/4." + std::to_string(random() % 3);
      }
      s.agents.push_back(ua);
      zelk::json::object event;
      event["ts"] = 1;
      event["rt"] = "rt-" + std::to_string(i);
      event["acc"] = "user" + std::to_string(random() % 60'000);
      event["dom"] = "portal" + std::to_string(random() % 5) + ".example";
      event["ua"] = ua;
      event["ch"] = static_cast<int>(random() % 200);
      s.events.push_back(std::make_shared<const zelk::json::value>(std::move(event)));
    }
    return s;
  }();
  return built;
}

class NoLines final : public LinePrinter {
 protected:
  void write_line(std::string_view) override {}
};

void BM_PortalScrape100k(benchmark::State& state) {
  const Sessions& s = sessions();
  auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  log->set_level(spdlog::level::debug);
  NoLines out;
  portal::PortalParts parts;
  parts.parser = &parser();
  parts.log = log.get();
  parts.out = &out;
  parts.public_ip = "203.0.113.7";
  portal::JsonCollector collector(std::move(parts));
  // The collector's event list, at a clock that keeps every event in the window.
  SessionCore core({}, [] { return std::int64_t{1}; });
  for (const Event& event : s.events) core.put(*event);
  std::string text;
  for (auto _ : state) {
    // A whole scrape but the store's channel read: the window, one event per refresh token, the ten
    // families, and their exposition text.
    const auto rt_groups = format_rt_group(core.window());
    text.clear();
    write_exposition(text, collector.set_audience_metric(rt_groups, s.channels, std::string("Acme")));
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PortalScrape100k)->Unit(benchmark::kMillisecond);

void BM_ParserPassOver100kSessions(benchmark::State& state) {
  const Sessions& s = sessions();
  for (auto _ : state) {
    for (const auto& ua : s.agents) benchmark::DoNotOptimize(parser().parse(ua));
  }
}
BENCHMARK(BM_ParserPassOver100kSessions)->Unit(benchmark::kMillisecond);

}  // namespace
