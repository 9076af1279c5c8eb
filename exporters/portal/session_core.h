// The last-minute session core that the three audience exporters share: the event list and its
// mutex, the 60-second window, the reduction to one event per refresh token, and the device class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json/json.h"

namespace zelk::exporters {

// One decoded access event, shared between the event list and the scrapes that copied it.
using Event = std::shared_ptr<const json::value>;

// Current time in epoch seconds with the fraction dropped.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_epoch_seconds();

class SessionCore {
 public:
  // on_drop receives one line for every event that the window throws away as malformed.
  explicit SessionCore(std::function<void(std::string_view)> on_drop = {}, WallClock now = system_epoch_seconds);

  // Appends the event unchanged. Once the list has grown to twice its size after the last prune, the
  // events that no later window could keep are pruned here too, so the list stays bounded while no
  // scrape comes.
  void put(json::value event);

  // Step one of every scrape, under the mutex: replaces the list by the events of the last minute and
  // returns a copy of it.
  std::vector<Event> window();

  // The events of the last minute, in list order; changes nothing. An event is kept when its ts is
  // strictly greater than the current whole second minus 60. An event that is not an object, has no
  // numeric ts, or has an rt that is neither text nor number could never be counted and is dropped
  // (and reported).
  std::vector<Event> get_data_from_last_minute() const;

  std::size_t size() const;

  // The collector's one mutex; the portal also guards its provider state with it.
  std::mutex& mutex() const { return mutex_; }

 private:
  std::vector<Event> filter_locked(std::int64_t now) const;

  std::function<void(std::string_view)> on_drop_;
  WallClock now_;
  mutable std::mutex mutex_;
  std::vector<Event> data_;
  std::size_t next_prune_;
};

// One refresh token and its events, in the order received.
struct RtGroup {
  const json::value* rt;
  std::vector<Event> events;
};

// "group data by refresh tokens": pairs (rt, its events) in ascending rt order (numbers by value
// before texts, texts by code point); a stable sort, so each group keeps the received order.
std::vector<RtGroup> grouped_session_tokens(const std::vector<Event>& data);

// One event per refresh token, the last received, in ascending rt order.
std::vector<Event> format_rt_group(const std::vector<Event>& data);

// The device class of a user agent: "STB", "Roku", "Mobile", "Smart-TV", "CajaLinux", "Browser", or
// "Nao identificado" for a null or empty one. A value that is neither empty nor text throws
// json::TypeError.
std::string_view get_platform_by_user_agent(const json::value& user_agent);

// The same rule on a text.
std::string_view platform_of_text(std::string_view user_agent);

// A member of an event; throws json::TypeError naming it when the event lacks it.
const json::value& member(const json::value& event, std::string_view key);

// The text under which a JSON value goes into a label or a printed line: a text unchanged, null as
// empty text, an integer in decimal, anything else in its JSON form.
std::string label_text(const json::value& v);

// A key that two values share exactly when they are equal as Python compares them (numbers by value
// across kinds, a text never equal to a number); for grouping in hash maps.
std::string equality_key(const json::value& v);

// Sorts values the way the exporters order their keys: two or more values must be all numbers or
// all texts (otherwise json::TypeError, as an ordering of mixed kinds fails); a stable sort.
template <typename T, typename KeyOf>
void sort_by_json_key(std::vector<T>& items, KeyOf key_of);

void check_orderable(std::span<const json::value* const> keys);

}  // namespace zelk::exporters

#include <algorithm>

namespace zelk::exporters {

template <typename T, typename KeyOf>
void sort_by_json_key(std::vector<T>& items, KeyOf key_of) {
  std::vector<const json::value*> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(&key_of(item));
  check_orderable(keys);
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return json::py_less(*keys[a], *keys[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace zelk::exporters
