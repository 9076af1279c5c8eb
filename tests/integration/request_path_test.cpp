// The request path under store and engine faults, through the whole API on real stores: a store
// restarted, a store closing idle connections, a hung store and a hung engine.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_fixture.h"
#include "tests/support/engine_server.h"
#include "tests/support/redis_server.h"

namespace zelk::testing {
namespace {

using Clock = std::chrono::steady_clock;

class RequestPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An engine that takes every request and never answers.
    engine_ = new EngineServer;
    engine_->set_handler([](const EngineRequest&) { return EngineAnswer{200, "never", "", std::chrono::hours(1)}; });
    ApiOptions options;
    options.configure = [](core::Settings& s) {
      s.redis_command_timeout = std::chrono::milliseconds(1500);
      s.engine_timeout = std::chrono::milliseconds(1500);
      s.engine_live_port = engine_->port();
    };
    api_ = new ApiFixture(options);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete engine_;
  }
  void SetUp() override { api_->gset("channels_by_category:1", R"([{"id":"a"}])"); }

  static HttpReply category() { return api_->get("/channels_by_category/1"); }

  // Answers of `count` requests made at once, each with when it ended.
  static std::vector<std::future<Clock::time_point>> start(const std::string& target, int count) {
    std::vector<std::future<Clock::time_point>> calls;
    for (int i = 0; i < count; ++i) {
      calls.push_back(std::async(std::launch::async, [target] {
        api_->get(target);
        return Clock::now();
      }));
    }
    return calls;
  }

  static inline EngineServer* engine_ = nullptr;
  static inline ApiFixture* api_ = nullptr;
};

// Requests fail only while the store is down; the first ones after it is back (on every loop) succeed.
TEST_F(RequestPath, AStoreRestartFailsOnlyTheRequestsWhileItIsDown) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(category().status, 200);
  api_->store8().stop();
  EXPECT_EQ(category().status, 500);
  api_->store8().start();
  api_->gset("channels_by_category:1", R"([{"id":"a"}])");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(category().status, 200) << "request " << i << " after the restart";
}

// A store that closes idle connections costs no request.
TEST_F(RequestPath, AStoreClosingIdleConnectionsCostsNoRequest) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(category().status, 200);
  broker::BlockingRedisClient(api_->store8().endpoint()).command({"CONFIG", "SET", "timeout", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(category().status, 200) << "request " << i << " after the idle close";
  broker::BlockingRedisClient(api_->store8().endpoint()).command({"CONFIG", "SET", "timeout", "0"});
}

// A hung store holds only the requests that read it; the others are answered meanwhile.
TEST_F(RequestPath, AHungStoreHoldsOnlyItsOwnRoutes) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(category().status, 200);
  api_->store9().pause();
  auto held = start("/roku_catalog", 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(category().status, 200);
    EXPECT_EQ(api_->get("/edge/").status, 200);
  }
  const Clock::time_point others_done = Clock::now();
  for (auto& call : held) EXPECT_GT(call.get(), others_done);  // each held request ends at its time-out
  api_->store9().resume();
}

// A hung engine holds only the playlist requests waiting for it.
TEST_F(RequestPath, AHungEngineHoldsOnlyThePlaylistRoutes) {
  auto held = start("/hls?chid=demo&file=index.m3u8", 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(category().status, 200);
  const Clock::time_point others_done = Clock::now();
  for (auto& call : held) EXPECT_GT(call.get(), others_done);
}

}  // namespace
}  // namespace zelk::testing
