// The bound on holders through real loops on threads of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/http/async_limit.h"

namespace zelk::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An event loop on a thread of its own, until stop().
class Loop {
 public:
  Loop() : thread_([this] { context_.run(); }) {}
  ~Loop() { stop(); }
  asio::io_context& context() { return context_; }
  // Returns once every handler posted before it has run.
  void drain() { asio::post(context_, asio::use_future).get(); }
  void stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
};

// A holder that takes a slot, notes its turn, and keeps the slot until its gate opens (before or
// after the holder comes to it).
struct Gate {
  explicit Gate(asio::io_context& context) : timer(context, asio::steady_timer::time_point::max()) {}
  void open() {
    asio::post(timer.get_executor(), [this] { timer.expires_at(asio::steady_timer::time_point::min()); });
  }
  asio::steady_timer timer;
};

asio::awaitable<void> hold_until(AsyncLimit& limit, Gate& gate, std::vector<int>& turns, std::mutex& mutex,
                                 int me) {
  const AsyncLimit::Slot slot = co_await limit.acquire();
  {
    const std::lock_guard lock(mutex);
    turns.push_back(me);
  }
  co_await gate.timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(AsyncLimit, HoldersStayWithinTheBoundAndEveryCallerHasItsTurn) {
  // Callers from three loops, each holding its slot for a moment: never more than two at once,
  // and every one of them is served.
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<Loop>());
  AsyncLimit limit(2);
  std::atomic<int> holders = 0, most = 0;
  const auto hold = [&]() -> asio::awaitable<void> {
    const AsyncLimit::Slot slot = co_await limit.acquire();
    const int now = ++holders;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
    --holders;
  };
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 60; ++i) calls.push_back(asio::co_spawn(loops[i % 3]->context(), hold(), asio::use_future));
  for (auto& call : calls) call.get();
  EXPECT_EQ(most.load(), 2);

  // On one loop, the waiters are served in the order they came.
  Loop& loop = *loops[0];
  AsyncLimit one(1);
  std::vector<std::unique_ptr<Gate>> gates;
  std::vector<int> turns;
  std::mutex mutex;
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 5; ++i) {
    gates.push_back(std::make_unique<Gate>(loop.context()));
    waiting.push_back(
        asio::co_spawn(loop.context(), hold_until(one, *gates.back(), turns, mutex, i), asio::use_future));
  }
  for (auto& gate : gates) gate->open();
  for (auto& call : waiting) call.get();
  EXPECT_EQ(turns, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncLimit, ACallerWhoseLoopGoesAwayLosesNoSlot) {
  // One slot, held on loop A; loop B has a waiter. B stops, the slot is handed to B's waiter,
  // which never runs again, and B goes away: the slot passes to C's waiter. A waiter of loop D
  // that goes away before its turn only leaves the queue.
  AsyncLimit limit(1);
  std::vector<int> turns;
  std::mutex mutex;
  Loop a, c;
  auto b = std::make_unique<Loop>();
  auto d = std::make_unique<Loop>();
  Gate gate_a(a.context()), gate_c(c.context());
  Gate never(a.context());  // B's and D's waiters never get as far as their gate
  auto held = asio::co_spawn(a.context(), hold_until(limit, gate_a, turns, mutex, 0), asio::use_future);
  a.drain();
  asio::co_spawn(b->context(), hold_until(limit, never, turns, mutex, 1), asio::detached);
  b->drain();
  asio::co_spawn(d->context(), hold_until(limit, never, turns, mutex, 3), asio::detached);
  d->drain();
  auto last = asio::co_spawn(c.context(), hold_until(limit, gate_c, turns, mutex, 2), asio::use_future);
  c.drain();

  d.reset();
  b->stop();
  gate_a.open();
  held.get();
  b.reset();
  c.drain();
  gate_c.open();
  ASSERT_EQ(last.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(turns, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace zelk::http
