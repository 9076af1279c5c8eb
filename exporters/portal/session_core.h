// The last-minute session core that the three audience exporters share: the event list and its
// mutex, the 60-second window, the reduction to one event per refresh token, and the device class.
// Events are decoded once, when they are put (session_record.h); scrapes read only the records.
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
#include "exporters/portal/session_record.h"

namespace zelk::exporters {

// Current time in epoch seconds with the fraction dropped.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_epoch_seconds();

// The length of the window, in seconds.
inline constexpr std::int64_t kWindowSeconds = 60;

// The records of one window, held by the scrape that took it; it must not outlive its core.
using Window = std::shared_ptr<const std::vector<SessionRecord>>;

class SessionCore;

// What the families read of one reduced event, laid out for a walk in token order.
struct ReducedEvent {
  const Interned* key;
  const Interned* domain;
  const Interned* platform_detail;  // the class and detail of the user agent
  const std::string* failure;
  std::uint32_t index;    // the record's place in the window
  std::uint32_t account;  // the account's slot: distinct accounts have distinct numbers
  std::uint8_t platform;  // the device class's place in kDeviceClasses
};

// One record per refresh token, the last received of the window, in ascending rt order (numbers by
// value before texts, texts by code point). While it lives, the core's counting lock is held: the
// families count with the values' scratch, one scrape at a time.
class Reduced {
 public:
  std::span<const ReducedEvent> events() const { return {events_.get(), size_}; }
  const SessionRecord& record(const ReducedEvent& event) const { return (*window_)[event.index]; }
  // Every account number is below this.
  std::uint32_t account_limit() const { return account_limit_; }
  // A mark that no value bears yet, for one counting pass over the events.
  std::uint32_t fresh_mark() const;

 private:
  friend class SessionCore;
  std::unique_lock<std::mutex> lock_;
  std::uint32_t* marks_ = nullptr;
  Window window_;
  std::unique_ptr<ReducedEvent[]> events_;  // each written once, in place
  std::size_t size_ = 0;
  std::uint32_t account_limit_ = 0;
};

class SessionCore {
 public:
  struct Options {
    EventDecoder decode;                               // what the exporter reads of each event
    UserAgentCache::Detail detail;                     // the platform detail of a user agent, if any
    std::function<void(std::string_view)> on_drop;     // one line per event the window drops
    WallClock now = system_epoch_seconds;
  };
  explicit SessionCore(Options options);

  // Decodes the event and appends its record. Once the list has grown to twice its size after the
  // last prune, the events that no later window could keep are pruned here too, so the list stays
  // bounded while no scrape comes.
  void put(const json::value& event);

  // Step one of every scrape, under the mutex (the clock read too): replaces the list by the events
  // of the last minute and returns it. An event is kept when its ts is strictly greater than the
  // current whole second minus 60. An event that is not an object, has no numeric ts, has an rt that
  // is neither text nor number, or is stamped more than 60 seconds ahead of the clock could never be
  // counted, or would be counted for ever, and is dropped (and reported).
  Window window();

  // "format_rt_group": one record per refresh token of the window, the last received, in ascending
  // rt order. Takes the counting lock, outside the mutex.
  Reduced format_rt_group(Window window);

  std::size_t size() const;

  // The collector's one mutex; the portal also guards its provider state with it.
  std::mutex& mutex() const { return mutex_; }

 private:
  void keep_locked(std::int64_t now, bool at_window);

  Options options_;
  EventPools pools_;
  InternPool tokens_{InternPool::Identity::kEqual, InternPool::Freed::kReport};
  mutable std::mutex mutex_;
  std::shared_ptr<std::vector<SessionRecord>> data_;  // as the last window or prune left it
  std::vector<SessionRecord> arrived_;                // put since
  std::size_t next_prune_;
  // Windows of data_ still held by scrapes: while there are any, data_ is replaced, not changed.
  std::uint64_t generation_ = 0;
  std::size_t leases_ = 0;

  // Counting state, per token slot: seen in this reduction, its last record, its place in the order of
  // the last reduction.
  struct TokenScratch {
    std::uint32_t mark = 0;
    std::uint32_t last = 0;
    std::uint32_t rank = 0;
    std::uint32_t rank_mark = 0;
  };
  std::mutex counting_;
  std::uint32_t marks_ = 0;
  std::uint32_t rank_mark_ = 0;
  std::uint32_t ranked_ = 0;
  std::vector<TokenScratch> token_scratch_;
  std::vector<const Interned*> token_of_slot_;
};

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

// Two or more values must be all numbers or all texts to be ordered; otherwise json::TypeError, as an
// ordering of mixed kinds fails.
void check_orderable(std::span<const json::value* const> keys);

// The same rule on the keys of reduced records; a record without a key throws "event has no member
// <name>" first.
void check_keys_orderable(const Reduced& reduced, std::string_view name);

}  // namespace zelk::exporters
