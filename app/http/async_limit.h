// A bound on how many requests hold something large at once (the documents of a route, say): a
// request beyond the bound waits on its own loop, in the order of arrival, until a holder lets go.
// Nothing is refused and nothing spins; a slot goes back when its holder's Slot is destroyed, also
// when the holder's coroutine is torn down with its loop.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace zelk::http {

class AsyncLimit {
 public:
  // One of the limit's slots while it lives.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limit_ != nullptr) limit_->release();
    }

   private:
    friend class AsyncLimit;
    explicit Slot(AsyncLimit* limit) : limit_(limit) {}
    AsyncLimit* limit_;
  };

  explicit AsyncLimit(std::size_t slots) : free_(slots) {}
  AsyncLimit(const AsyncLimit&) = delete;
  AsyncLimit& operator=(const AsyncLimit&) = delete;

  // A free slot, at once when there is one and nobody waits, else after the callers before this
  // one. Must be awaited on a loop (an io_context's executor).
  boost::asio::awaitable<Slot> acquire();

 private:
  struct Waiter;
  struct Leaving;

  // Hands the slot to the first waiter, or frees it.
  void release();

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zelk::http
