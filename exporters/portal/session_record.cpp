/*
 * Turns access events into compact records whose repeated values are shared through counted holds.
 * A decoder looks up the event's key in a pool, then classifies its user agent through a cache
 * that forgets the least recently used text. Pools and cache each lock their own mutex, and a pool
 * also keeps one hold on every value in it. Dropping a record therefore leaves its values pooled
 * until a sweep finds the pool's hold to be the last.
 */
#include "exporters/portal/session_record.h"

#include <utility>
#include <stdexcept>
#include <vector>

#include "exporters/portal/session_core.h"

namespace zelk::exporters {

namespace {

// Erases the entries whose value only the pool still holds; their slots go to freed.
template <typename Map>
void erase_unheld(Map& map, std::vector<std::uint32_t>& freed) {
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.holders() == 1) {
      // The slot is read before the erase, because erasing the last hold deletes the value.
      freed.push_back(it->second->slot);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Both callers hold mutex_. The slot freed last is reused first, and slot_limit_ grows only when
// none is free, so slots stay dense.
InternedRef InternPool::hold(std::unique_ptr<Interned> made) {
  if (free_slots_.empty()) {
    made->slot = slot_limit_++;
  } else {
    made->slot = free_slots_.back();
    free_slots_.pop_back();
  }
  return InternedRef::adopt(std::move(made));
}

InternedRef InternPool::intern_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (const auto it = texts_.find(text); it != texts_.end()) return it->second;
  auto made = std::make_unique<Interned>();
  made->value = json::string(text);
  // The map key must view the stored copy, not the caller's text, which may go away. The value
  // stays at its heap address when the unique_ptr is moved, so the view remains valid.
  const std::string_view own = made->value.get_string();
  return texts_.emplace(own, hold(std::move(made))).first->second;
}

InternedRef InternPool::intern(const json::value& value) {
  if (json::is_text(value)) return intern_text(value.get_string());
  // The key is built before locking, so other threads do not wait for the serialization. Under
  // kEqual, 5 and 5.0 share a key and the value seen first is returned for both.
  std::string key = identity_ == Identity::kEqual ? equality_key(value) : json::dumps_allow_nan(value);
  std::lock_guard lock(mutex_);
  if (const auto it = others_.find(key); it != others_.end()) return it->second;
  auto made = std::make_unique<Interned>();
  made->value = value;
  return others_.emplace(std::move(key), hold(std::move(made))).first->second;
}

void InternPool::sweep() {
  std::lock_guard lock(mutex_);
  const std::size_t size = texts_.size() + others_.size();
  if (size < next_sweep_) return;
  // Nobody else can take a new share of a value while the pool is locked: a value that only the pool
  // holds is held by no record.
  const std::size_t first = freed_.size();
  erase_unheld(texts_, freed_);
  erase_unheld(others_, freed_);
  // Only slots from this sweep are added. With kReport, freed_ may still hold earlier ones: if it
  // held 4 and this sweep adds 7, adding 4 again could give one slot to two live values.
  free_slots_.insert(free_slots_.end(), freed_.begin() + static_cast<std::ptrdiff_t>(first), freed_.end());
  if (!report_freed_) freed_.clear();
  // With 3000 values left the next sweep waits for 6000; with 300 left it waits for 1024.
  next_sweep_ = std::max<std::size_t>(1024, 2 * (texts_.size() + others_.size()));
}

std::size_t InternPool::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size() + others_.size();
}

std::uint32_t InternPool::slot_limit() const {
  std::lock_guard lock(mutex_);
  return slot_limit_;
}

std::vector<std::uint32_t> InternPool::take_freed() {
  std::lock_guard lock(mutex_);
  return std::exchange(freed_, {});
}

std::uint8_t device_class_index(std::string_view platform) {
  for (std::size_t i = 0; i < kDeviceClasses.size(); ++i) {
    if (kDeviceClasses[i] == platform) return static_cast<std::uint8_t>(i);
  }
  throw std::invalid_argument("not a device class: " + std::string(platform));
}

// unidentified_ is built by make, which interns into pairs_, so pairs_ must stay declared before
// it. A capacity of 0 counts as 1.
UserAgentCache::UserAgentCache(Detail detail, std::size_t capacity)
    : detail_(std::move(detail)),
      capacity_(capacity == 0 ? 1 : capacity),
      unidentified_(make(get_platform_by_user_agent(json::value()), {})) {}

UserAgentRef UserAgentCache::make(std::string_view platform, std::string detail) {
  auto made = std::make_shared<UserAgentFacts>();
  made->platform = platform;
  made->platform_index = device_class_index(platform);
  // The pair copies detail before the next line moves it away. Without a detail, "Roku" is
  // interned as "Roku\n".
  made->platform_detail = pairs_.intern_text(std::string(platform) + '\n' + detail);
  made->detail = std::move(detail);
  return made;
}

UserAgentRef UserAgentCache::facts(std::string_view user_agent) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(user_agent); it != index_.end()) {
      // Splicing relinks the list node without invalidating its iterator, so index_ needs no
      // update.
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->facts;
    }
  }
  // Classify outside the lock: the rules may take some microseconds.
  const std::string_view platform = platform_of_text(user_agent);
  UserAgentRef made = make(platform, detail_ ? detail_(platform, user_agent) : std::string());
  std::lock_guard lock(mutex_);
  // Another thread may have added the same text while the lock was released; its entry wins and
  // made is dropped.
  if (const auto it = index_.find(user_agent); it != index_.end()) return it->second->facts;
  recent_.push_front(Entry{std::string(user_agent), made});
  index_.emplace(recent_.front().text, recent_.begin());
  if (recent_.size() > capacity_) {
    // The index key views the entry's own text, so it goes before the entry does.
    index_.erase(recent_.back().text);
    recent_.pop_back();
  }
  return made;
}

std::size_t UserAgentCache::size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

void EventPools::sweep() {
  keys.sweep();
  accounts.sweep();
  domains.sweep();
  agents.sweep();
}

void decode_user_agent(const json::value& event, SessionRecord& record, EventPools& pools) {
  const json::value* ua = json::find(event, "ua");
  if (ua == nullptr) {
    record.failure = std::make_shared<const std::string>("event has no member ua");
  } else if (json::is_text(*ua) && !ua->get_string().empty()) {
    const UserAgentRef agent = pools.agents.facts(ua->get_string());
    record.platform = agent->platform_index;
    record.platform_detail = agent->platform_detail;
  } else if (!json::py_truthy(*ua)) {
    record.platform = pools.agents.unidentified()->platform_index;
    record.platform_detail = pools.agents.unidentified()->platform_detail;
  } else {
    try {
      // Called only for the exception it may throw, whose message becomes the record's failure.
      get_platform_by_user_agent(*ua);
    } catch (const json::TypeError& e) {
      record.failure = std::make_shared<const std::string>(e.what());
    }
  }
}

namespace {

void decode_delivery_event(const json::value& event, SessionRecord& record, EventPools& pools, std::string_view key) {
  // An event without the key leaves record.key empty, and its user agent is still decoded.
  if (const json::value* found = json::find(event, key)) record.key = pools.keys.intern(*found);
  decode_user_agent(event, record, pools);
}

}  // namespace

void decode_live_event(const json::value& event, SessionRecord& record, EventPools& pools) {
  decode_delivery_event(event, record, pools, "ch");
}

void decode_vod_event(const json::value& event, SessionRecord& record, EventPools& pools) {
  decode_delivery_event(event, record, pools, "vod");
}

}  // namespace zelk::exporters
