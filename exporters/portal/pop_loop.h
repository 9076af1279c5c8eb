// The exporters' main loop: a blocking right-pop of one Redis list without time-out, JSON decoding,
// and hand-over of each event, for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/broker/redis_client.h"
#include "app/json/json.h"

namespace zelk::exporters {

struct PopReport {
  std::function<void()> collected;                  // after every pop that returned text
  std::function<void(std::string_view)> failed;     // a pop, a decode or the hand-over failed
};

struct PopOptions {
  // After a failed pop (store down or restarting) the loop waits before it pops again, from first_wait
  // doubling up to max_wait, so a store that is down costs no CPU; a pop that returns resets it.
  std::chrono::milliseconds first_wait{50};
  std::chrono::milliseconds max_wait{1000};
};

// Pops until *stop is set (checked after each element; never, when stop is null). A reply that is not
// UTF-8 text is a failed pop; a value that is not JSON is dropped after "collected".
void run_pop_loop(const broker::BlockingRedisClient& client, const std::string& list,
                  const std::function<void(json::value)>& put, const PopReport& report,
                  const std::atomic<bool>* stop = nullptr, PopOptions options = {});

}  // namespace zelk::exporters
