// User-agent parsing over uap-core's test user agents (fast path against trying every rule in
// order); one whole scrape of the portal, live and VOD collectors over 100,000 sessions, with the heap
// that each kept event takes; and one parser pass over the sessions' user agents.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/sinks/null_sink.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <chrono>

#include "app/json/json.h"
#include "bench/exporter_sessions.h"
#include "exporters/delivery/delivery_collector.h"
#include "exporters/delivery/vod_collector.h"
#include "exporters/portal/lines.h"
#include "exporters/portal/portal_collector.h"
#include "exporters/portal/session_core.h"
#include "exporters/portal/ua_parser.h"

namespace {

using namespace zelk::exporters;
namespace zb = zelk::bench;

// The rule file is loaded once, at the first call, and the benchmarks share that one instance with
// whatever its earlier parses have built up.
const UaParser& parser() {
  static const UaParser rules("/usr/share/uap-core/regexes.yaml");
  return rules;
}

// Keeps every test case, where browser_agents() filters by prefix, quotes and backslashes: these
// strings go straight to the parser and are never pasted into JSON text.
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
  // One item is one user agent, so the reported rate is parses per second and can be set directly
  // against the rule-by-rule run.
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

// Drops whatever a collector prints, so that the speed of a terminal or pipe does not weigh on the
// timings.
class NoLines final : public LinePrinter {
 protected:
  void write_line(std::string_view) override {}
};

// Heap bytes that putting the events adds, per event (the decoded JSON of each pop included).
template <typename Put>
double put_all(zb::EventKind kind, Put put) {
  // All texts are built before the first heap reading, which keeps their own memory out of the
  // difference.
  const std::vector<std::string> texts = zb::session_events(kind);
  const auto before = mallinfo2().uordblks;
  for (const std::string& text : texts) put(zelk::json::parse(text));
  const auto after = mallinfo2().uordblks;
  // Converted to double before subtracting: the counters are unsigned, and a heap that shrank
  // would wrap round instead of giving a negative figure. The divisor is the 120,000 events,
  // repeats included, not the 100,000 sessions.
  return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(texts.size());
}

// Returns the member by value, because the parsed document is a temporary that is gone when the
// statement ends. The name must exist in the text, since the result of find is dereferenced
// without a test.
zelk::json::value document(const std::string& text, const char* name) {
  return *zelk::json::find(zelk::json::parse(text), name);
}

// One whole portal scrape but the store's channel read: the window, one event per refresh token, the
// ten families, and their exposition text.
void BM_PortalScrape100k(benchmark::State& state) {
  auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  // At this level debug records still reach the sink, which discards them, so the collector's
  // logging costs count but nothing is written.
  log->set_level(spdlog::level::debug);
  NoLines out;
  portal::ChannelMap channels;
  for (const std::string& d : zb::channel_documents()) {
    channels.put({document(d, "uid"), document(d, "gid"), document(d, "name")});
  }
  portal::PortalParts parts;
  // The parts hold plain pointers, so the parser, log and out must outlive the collector. The
  // parser is static; the other two are declared before the collector and therefore destroyed
  // after it.
  parts.parser = &parser();
  parts.log = log.get();
  parts.out = &out;
  parts.public_ip = "203.0.113.7";
  // Stands at the default now of session_events, so the events stay 0 to 58 seconds old however
  // long the benchmark runs.
  parts.clock = [] { return zb::kScrapeTime; };
  portal::JsonCollector collector(std::move(parts));
  const double per_event = put_all(zb::EventKind::kPortal, [&](zelk::json::value v) { collector.put(v); });
  std::string text;
  // Where the time goes, in milliseconds per scrape.
  std::array<double, 4> parts_ms{};
  using Clock = std::chrono::steady_clock;
  // Adds the time since the last mark to one stage and moves the mark. A single clock reading
  // serves both, so no time is lost between consecutive stages.
  auto lap = [](Clock::time_point& from, double& into) {
    const auto now = Clock::now();
    into += std::chrono::duration<double, std::milli>(now - from).count();
    from = now;
  };
  for (auto _ : state) {
    auto at = Clock::now();
    Window window = collector.core().window();
    lap(at, parts_ms[0]);
    const Reduced rt_groups = collector.core().format_rt_group(std::move(window));
    lap(at, parts_ms[1]);
    const auto families = collector.set_audience_metric(rt_groups, channels, std::string("Acme"));
    lap(at, parts_ms[2]);
    // The string lives outside the loop so that clearing it keeps its buffer, and later iterations
    // do not pay for growing it again.
    text.clear();
    write_exposition(text, families);
    lap(at, parts_ms[3]);
    benchmark::DoNotOptimize(text.data());
  }
  // Must follow the order of the lap calls above. The four figures add up to slightly less than an
  // iteration, as the groups and families are destroyed after the last lap.
  const char* names[] = {"window_ms", "reduce_ms", "families_ms", "text_ms"};
  for (std::size_t i = 0; i < parts_ms.size(); ++i) {
    state.counters[names[i]] = parts_ms[i] / static_cast<double>(state.iterations());
  }
  // The text still holds the last iteration's output, so this is the size of one scrape.
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["heap_per_event"] = per_event;
}
BENCHMARK(BM_PortalScrape100k)->Unit(benchmark::kMillisecond);

// One whole live delivery scrape but the store's channel read.
void BM_LiveScrape100k(benchmark::State& state) {
  NoLines out;
  // Satisfies the constructor; the channel records are built below and passed to collect_from
  // directly.
  const zelk::broker::BlockingRedisClient unused(zelk::broker::Endpoint{"127.0.0.1", 1, 0, std::nullopt});
  std::vector<delivery::ChannelRecord> channels;
  for (const std::string& d : zb::channel_documents()) {
    channels.push_back({document(d, "uid"), document(d, "gid"), document(d, "name")});
  }
  delivery::JsonCollector collector(unused, out, [] { return zb::kScrapeTime; });
  const double per_event = put_all(zb::EventKind::kLive, [&](zelk::json::value v) { collector.put(v); });
  std::string text;
  for (auto _ : state) {
    text.clear();
    write_exposition(text, collector.collect_from(collector.core().window(), channels));
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["heap_per_event"] = per_event;
}
BENCHMARK(BM_LiveScrape100k)->Unit(benchmark::kMillisecond);

void BM_VodScrape100k(benchmark::State& state) {
  NoLines out;
  vod::JsonCollector collector(out, [] { return zb::kScrapeTime; });
  const double per_event = put_all(zb::EventKind::kVod, [&](zelk::json::value v) { collector.put(v); });
  std::string text;
  for (auto _ : state) {
    text.clear();
    // This collector was given neither a client nor channel records, so collect() is timed as it
    // stands.
    write_exposition(text, collector.collect());
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["heap_per_event"] = per_event;
}
BENCHMARK(BM_VodScrape100k)->Unit(benchmark::kMillisecond);

// One rule-set pass over the 100,000 sessions' user agents, as each scrape made before they were
// classified once.
void BM_ParserPassOver100kSessions(benchmark::State& state) {
  std::vector<std::string> agents;
  for (const std::string& text : zb::session_events(zb::EventKind::kPortal)) {
    // One entry per event, repeats included. About two in a hundred are empty, because
    // session_events leaves the user agent blank when its mix is 98 or 99.
    agents.emplace_back(zelk::json::find(zelk::json::parse(text), "ua")->get_string());
  }
  for (auto _ : state) {
    for (const auto& ua : agents) benchmark::DoNotOptimize(parser().parse(ua));
  }
}
BENCHMARK(BM_ParserPassOver100kSessions)->Unit(benchmark::kMillisecond);

}  // namespace
