// An access event as the collectors keep it: decoded once, when it is put, into the few things that
// the window, the reduction and the families read of it. Values that many events share (refresh
// tokens, channels, VODs, accounts, domains, user agents) are held once and shared by the records
// that carry them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/json/json.h"

namespace zelk::exporters {

// One distinct JSON value carried by events, shared by every record that carries it.
struct Interned {
  json::value value;       // as decoded (the first one seen, for values held by equality)
  std::uint32_t slot = 0;  // a small number, unique among the pool's live values (reused once freed)
  // Scratch of one scrape's counting; read and written only under SessionCore's counting lock.
  mutable std::uint32_t mark = 0;
  mutable std::uint32_t number = 0;
  mutable std::atomic<std::uint32_t> holders{0};  // the InternedRefs to it
};

// A hold on an Interned, counted in the value itself, so that a record spends one pointer on each value
// it carries. The last hold to go deletes the value.
class InternedRef {
 public:
  InternedRef() = default;
  InternedRef(const InternedRef& other) noexcept : held_(other.held_) {
    if (held_ != nullptr) held_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  InternedRef(InternedRef&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  InternedRef& operator=(InternedRef other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~InternedRef() {
    if (held_ != nullptr && held_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete held_;
  }

  // The first hold on a value just made.
  static InternedRef adopt(std::unique_ptr<Interned> made) {
    made->holders.store(1, std::memory_order_relaxed);
    return InternedRef(made.release());
  }

  const Interned* get() const { return held_; }
  const Interned& operator*() const { return *held_; }
  const Interned* operator->() const { return held_; }
  explicit operator bool() const { return held_ != nullptr; }
  // How many holds there are; exact when no other thread can take a new one.
  std::uint32_t holders() const { return held_->holders.load(std::memory_order_acquire); }

 private:
  explicit InternedRef(const Interned* held) : held_(held) {}
  const Interned* held_ = nullptr;
};

// The values of one kind that events carry, each held once. Safe from several threads.
class InternPool {
 public:
  // How two values are taken for one: the same JSON text (5 and 5.0 differ), or equal as the
  // exporters compare them (5 and 5.0 are one; a text never equals a number).
  enum class Identity { kExact, kEqual };
  // Whether the slots of dropped values are reported by take_freed.
  enum class Freed { kForget, kReport };
  explicit InternPool(Identity identity = Identity::kExact, Freed freed = Freed::kForget)
      : identity_(identity), report_freed_(freed == Freed::kReport) {}

  InternedRef intern(const json::value& value);
  InternedRef intern_text(std::string_view text);

  // Drops the values that no record holds any more, once the pool has doubled since the last sweep.
  void sweep();
  std::size_t size() const;
  // Every slot given so far is below this.
  std::uint32_t slot_limit() const;
  // The slots freed since the last call: their next values are new ones.
  std::vector<std::uint32_t> take_freed();

 private:
  InternedRef hold(std::unique_ptr<Interned> made);  // gives it a slot

  Identity identity_;
  bool report_freed_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string_view, InternedRef> texts_;  // keys view the held value's own text
  std::unordered_map<std::string, InternedRef> others_;     // keyed by their JSON text or equality key
  std::size_t next_sweep_ = 1024;
  std::uint32_t slot_limit_ = 0;
  std::vector<std::uint32_t> free_slots_;
  std::vector<std::uint32_t> freed_;
};

// The device classes, in the order of their tests; a class is also known by its place here.
inline constexpr std::array<std::string_view, 7> kDeviceClasses{"STB",       "Roku",    "Mobile",          "Smart-TV",
                                                                "CajaLinux", "Browser", "Nao identificado"};
std::uint8_t device_class_index(std::string_view platform);

// What a user agent's text alone decides.
struct UserAgentFacts {
  std::string_view platform;     // the device class
  std::uint8_t platform_index;   // its place in kDeviceClasses
  std::string detail;            // the platform detail (the portal's), or empty
  InternedRef platform_detail;   // the pair of class and detail, shared by the agents that give it
};
using UserAgentRef = std::shared_ptr<const UserAgentFacts>;

// The facts of the user agents recently seen, so that the same text is classified once while it keeps
// coming: at most kUserAgentCacheSize texts, the least recently used one forgotten first. Records keep
// the facts they were given; a forgotten text is classified again when it comes back. Safe from
// several threads.
inline constexpr std::size_t kUserAgentCacheSize = 4096;

class UserAgentCache {
 public:
  // The platform detail of a text user agent (not empty) of a device class; none: no detail.
  using Detail = std::function<std::string(std::string_view platform, std::string_view user_agent)>;
  explicit UserAgentCache(Detail detail = {}, std::size_t capacity = kUserAgentCacheSize);

  // The facts of a non-empty text.
  UserAgentRef facts(std::string_view user_agent);
  // The facts of a null or empty user agent: "Nao identificado", no detail.
  const UserAgentRef& unidentified() const { return unidentified_; }
  std::size_t size() const;
  void sweep() { pairs_.sweep(); }

 private:
  struct Entry {
    std::string text;
    UserAgentRef facts;
  };
  UserAgentRef make(std::string_view platform, std::string detail);

  Detail detail_;
  std::size_t capacity_;
  InternPool pairs_;  // "<class>\n<detail>"
  UserAgentRef unidentified_;
  mutable std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The shared values that an exporter's decoding draws on.
struct EventPools {
  InternPool keys;      // ch or vod
  InternPool accounts;  // account texts
  InternPool domains;
  UserAgentCache agents;

  explicit EventPools(UserAgentCache::Detail detail = {}) : agents(std::move(detail)) {}
  void sweep();
};

// One access event as kept.
struct SessionRecord {
  // Why the window drops the event; kNone for an event that it can count.
  enum class Malformed : std::uint8_t { kNone, kNotObject, kNoStamp, kNoToken };

  double ts = 0;  // exact for every comparison with a whole second of this era
  Malformed malformed = Malformed::kNone;
  std::uint8_t platform = 0;       // the device class of ua, its place in kDeviceClasses
  std::uint32_t rt_slot = 0;       // rt->slot, read without reaching the token
  std::uint32_t account_slot = 0;  // account->slot
  InternedRef rt;
  InternedRef key;           // ch (portal, live) or vod; none when the event lacks it
  InternedRef account;       // portal: acc as text
  InternedRef domain;        // portal: dom, or "Desconhecido" without one
  InternedRef platform_detail;  // the class and detail of ua; none when ua is missing or neither empty nor text
  std::shared_ptr<const std::string> failure;  // what counting this event raises, decided by the event alone
};

// Decodes what one exporter's families read of an object event that has a numeric ts and a text or
// number rt.
using EventDecoder = std::function<void(const json::value& event, SessionRecord& record, EventPools& pools)>;

// The user agent of an event: its facts, or the failure that the device class raises.
void decode_user_agent(const json::value& event, SessionRecord& record, EventPools& pools);

// The decoders of the two delivery exporters: ch or vod, and ua.
void decode_live_event(const json::value& event, SessionRecord& record, EventPools& pools);
void decode_vod_event(const json::value& event, SessionRecord& record, EventPools& pools);

}  // namespace zelk::exporters
