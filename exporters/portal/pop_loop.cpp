#include "exporters/portal/pop_loop.h"

#include <algorithm>
#include <thread>

#include "app/text/text.h"

namespace zelk::exporters {

void run_pop_loop(const broker::BlockingRedisClient& client, const std::string& list,
                  const std::function<void(json::value)>& put, const PopReport& report,
                  const std::atomic<bool>* stop, PopOptions options) {
  std::chrono::milliseconds wait = options.first_wait;
  while (stop == nullptr || !stop->load()) {
    std::string element;
    try {
      element = client.brpop_forever(list);
    } catch (const std::exception& e) {
      report.failed(e.what());
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, options.max_wait);
      continue;
    }
    wait = options.first_wait;
    // Replies are read as UTF-8 text: other bytes fail the pop itself.
    if (!text::is_valid_utf8(element)) {
      report.failed("popped value is not UTF-8 text");
      continue;
    }
    report.collected();
    try {
      put(json::parse(element));
    } catch (const std::exception& e) {
      report.failed(e.what());
    }
  }
}

}  // namespace zelk::exporters
