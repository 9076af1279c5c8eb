#include "app/http/async_limit.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::http {

namespace asio = boost::asio;

// A caller waiting for a slot: it sleeps on a timer of its own loop, which release() cancels on
// that loop once the slot is its.
struct AsyncLimit::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool granted = false;  // guarded by the limit's mutex
  bool taken = false;    // guarded by the limit's mutex
};

// When a waiter ends before it took its slot (its loop went away), it leaves the queue, or passes
// on the slot it was handed.
struct AsyncLimit::Leaving {
  AsyncLimit* limit;
  std::shared_ptr<Waiter> waiter;
  ~Leaving() {
    bool pass_on = false;
    {
      const std::lock_guard lock(limit->mutex_);
      if (!waiter->granted) {
        std::erase(limit->waiters_, waiter);
      } else {
        pass_on = !waiter->taken;
      }
    }
    if (pass_on) limit->release();
  }
};

asio::awaitable<AsyncLimit::Slot> AsyncLimit::acquire() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    const Leaving leaving{this, waiter};
    co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::lock_guard lock(mutex_);
    waiter->taken = true;
  }
  co_return Slot(this);
}

void AsyncLimit::release() {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
}

}  // namespace zelk::http
