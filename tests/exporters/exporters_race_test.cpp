// Built with ThreadSanitizer: the pop loop puts events while several threads scrape the collector;
// no event is lost between a scrape's read and its replacement of the list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exporters/delivery/vod_collector.h"
#include "exporters/portal/pop_loop.h"
#include "tests/exporters/test_log.h"
#include "tests/support/redis_server.h"

namespace zelk::exporters {
namespace {

TEST(PopsAndScrapesRace, EveryEventIsCountedOnce) {
  zelk::testing::RedisServer store;
  const broker::BlockingRedisClient client(store.endpoint());
  testing::TestLines out;
  vod::JsonCollector collector(out);

  constexpr int kPopped = 2000;
  constexpr int kPut = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> popped{0};
  std::thread popper([&] {
    run_pop_loop(
        client, "access_vod",
        [&](json::value event) {
          collector.put(std::move(event));
          ++popped;
        },
        PopReport{[] {}, [](std::string_view) {}}, &stop);
  });
  std::thread producer([&] {
    for (int i = 0; i < kPut; ++i) {
      collector.put(json::parse(R"({"ts":)" + std::to_string(std::time(nullptr)) + R"(,"rt":"put-)" + std::to_string(i) +
                                R"(","ua":"x","vod":"v"})"));
    }
  });
  std::atomic<bool> scraping{true};
  std::vector<std::thread> scrapers;
  for (int s = 0; s < 4; ++s) {
    scrapers.emplace_back([&] {
      while (scraping) {
        const auto families = collector.collect();
        ASSERT_EQ(families.size(), 2u);
      }
    });
  }
  for (int i = 0; i < kPopped; ++i) {
    store.lpush("access_vod", R"({"ts":)" + std::to_string(std::time(nullptr)) + R"(,"rt":"pop-)" + std::to_string(i) +
                                  R"(","ua":"tavio-stb","vod":"v"})");
  }
  producer.join();
  while (popped < kPopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  store.lpush("access_vod", R"({"ts":)" + std::to_string(std::time(nullptr)) + R"(,"rt":"last","ua":"x","vod":"v"})");
  popper.join();
  scraping = false;
  for (auto& t : scrapers) t.join();

  const auto families = collector.collect();
  ASSERT_EQ(families[0].samples.size(), 1u);
  EXPECT_EQ(families[0].samples[0].value, kPopped + kPut + 1);
  EXPECT_EQ(families[1].samples[4].value, kPopped);  // STB
}

}  // namespace
}  // namespace zelk::exporters

namespace zelk::exporters {
namespace {

// The endpoint opens before the collector is registered, so scrapes may read the registry while it
// grows: each scrape sees the collectors registered so far, whole.
TEST(RegistryRace, RegisteringWhileScrapingIsSafe) {
  struct Fixed final : Collector {
    std::vector<GaugeFamily> collect() override { return {GaugeFamily{"a", "b", {}}}; }
  };
  constexpr int kCollectors = 64;
  std::vector<Fixed> collectors(kCollectors);
  const std::string one = "# HELP a b\n# TYPE a gauge\n";
  Registry registry;
  EXPECT_EQ(registry.scrape(), "");  // before any registration: the body without families
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  for (int s = 0; s < 3; ++s) {
    scrapers.emplace_back([&] {
      std::size_t seen = 0;
      while (!done) {
        const std::string body = registry.scrape();
        ASSERT_EQ(body.size() % one.size(), 0u);
        ASSERT_GE(body.size(), seen);
        seen = body.size();
      }
    });
  }
  for (Fixed& collector : collectors) registry.register_collector(collector);
  done = true;
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(registry.scrape().size(), kCollectors * one.size());
}

}  // namespace
}  // namespace zelk::exporters
