#include "app/broker/shared_get.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/http/compute.h"

namespace zelk::broker {
namespace {

namespace asio = boost::asio;

using FlightId = std::pair<const RedisClient*, std::string>;

// Values up to this size are compared on the loop; a larger one on the compute pool.
constexpr std::size_t kCompareOnLoop = 64 * 1024;

// One GET in flight and the calls waiting for it. Each waiter sleeps on a timer of its own loop,
// which the GET's owner cancels on that loop once the reply is in.
struct Flight {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // guarded by the table's mutex
  SharedValue value;
  std::exception_ptr error;
};

struct FlightTable {
  std::mutex mutex;
  std::map<FlightId, std::shared_ptr<Flight>> flights;
  // The value each key's last GET landed with, for as long as anyone holds it.
  std::map<FlightId, std::weak_ptr<const std::optional<std::string>>> landed;
};

FlightTable& flight_table() {
  static FlightTable table;
  return table;
}

// Takes the flight out of the table and wakes every waiter on its own loop.
void land(const FlightId& id, const std::shared_ptr<Flight>& flight) {
  FlightTable& table = flight_table();
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.flights.find(id);
    if (found != table.flights.end() && found->second == flight) table.flights.erase(found);
    waiters.swap(flight->waiters);
  }
  for (auto& timer : waiters) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

// Lands the flight when its owner ends, whether the GET answered, failed or the loop went away.
struct Landing {
  FlightId id;
  std::shared_ptr<Flight> flight;
  ~Landing() { land(id, flight); }
};

// Takes a waiter's timer off its flight when the waiter ends first (its loop went away), so that
// nothing is posted to a loop that no longer exists.
struct Waiting {
  std::shared_ptr<Flight> flight;
  std::shared_ptr<asio::steady_timer> timer;
  ~Waiting() {
    std::lock_guard lock(flight_table().mutex);
    std::erase(flight->waiters, timer);
  }
};

// The value last landed for `id` when someone still holds it and it is byte-identical to `fresh`;
// else nullptr.
asio::awaitable<SharedValue> held_copy_of(const FlightId& id, const std::optional<std::string>& fresh) {
  SharedValue held;
  {
    FlightTable& table = flight_table();
    std::lock_guard lock(table.mutex);
    auto found = table.landed.find(id);
    if (found != table.landed.end()) held = found->second.lock();
  }
  if (!held || held->has_value() != fresh.has_value()) co_return nullptr;
  if (!fresh) co_return held;
  if ((*held)->size() != fresh->size()) co_return nullptr;
  const auto same = [&] { return **held == *fresh; };
  const bool equal = fresh->size() <= kCompareOnLoop ? same() : co_await http::on_compute_pool(same);
  co_return equal ? held : nullptr;
}

// Remembers the value that `id` landed with, and forgets the keys whose values nobody holds.
void remember_landed(const FlightId& id, const SharedValue& value) {
  FlightTable& table = flight_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.landed, [](const auto& entry) { return entry.second.expired(); });
  table.landed[id] = value;
}

}  // namespace

asio::awaitable<SharedValue> shared_get(const RedisClient& client, std::string key) {
  FlightTable& table = flight_table();
  FlightId id{&client, std::move(key)};
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.flights.find(id);
    if (found != table.flights.end()) {
      // Join the GET in flight: wait on this loop until its owner lands it.
      flight = found->second;
      wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      flight->waiters.push_back(wake);
    } else {
      flight = std::make_shared<Flight>();
      table.flights.emplace(id, flight);
    }
  }
  if (wake) {
    const Waiting waiting{flight, wake};
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    if (flight->error) std::rethrow_exception(flight->error);
    if (!flight->value) throw RedisError("redis: a shared read ended without a reply");
    co_return flight->value;
  }

  const Landing landing{id, flight};
  try {
    std::optional<std::string> fresh = co_await client.get(id.second);
    // Hand out the copy held already when the text has not changed; the fresh one goes at once.
    flight->value = co_await held_copy_of(id, fresh);
    if (!flight->value) flight->value = std::make_shared<const std::optional<std::string>>(std::move(fresh));
    fresh.reset();
    remember_landed(id, flight->value);
  } catch (...) {
    flight->error = std::current_exception();
    throw;
  }
  co_return flight->value;
}

}  // namespace zelk::broker
