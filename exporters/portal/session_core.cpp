#include "exporters/portal/session_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

namespace zelk::exporters {

namespace {

constexpr std::uint32_t kNoSlot = 0xffffffffu;

// The list is pruned in put once it holds at least this many events.
constexpr std::size_t kPruneFloor = 1 << 16;

using json::is_number;

double stamp_of(const json::value& ts) {
  // An integer beyond 64 bits is ages before or after any window.
  if (json::is_big_integer(ts)) {
    return json::big_integer_text(ts).front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (ts.is_int64()) return static_cast<double>(ts.get_int64());
  if (ts.is_uint64()) return static_cast<double>(ts.get_uint64());
  return ts.get_double();
}

const char* drop_line(SessionRecord::Malformed why) {
  switch (why) {
    case SessionRecord::Malformed::kNotObject: return "dropped an event that is not a JSON object";
    case SessionRecord::Malformed::kNoStamp: return "dropped an event without a numeric ts";
    case SessionRecord::Malformed::kNoToken: return "dropped an event without a text or number rt";
    case SessionRecord::Malformed::kNone: break;
  }
  return "";
}

// Orders refresh tokens: numbers by value before texts, texts by code point.
bool rt_less(const json::value& a, const json::value& b) {
  const bool a_text = json::is_text(a);
  const bool b_text = json::is_text(b);
  if (a_text != b_text) return !a_text;
  if (a_text) return std::string_view(a.get_string()) < std::string_view(b.get_string());
  return json::py_less(a, b);
}

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

// ASCII case folding plus the one non-ASCII letter whose lower case completes a token here: the
// KELVIN SIGN (U+212A) becomes "k".
std::string fold_case(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {
      lower += 'k';
      i += 2;
    } else {
      lower += c;
    }
  }
  return lower;
}

}  // namespace

std::int64_t system_epoch_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::uint32_t Reduced::fresh_mark() const { return ++*marks_; }

SessionCore::SessionCore(Options options)
    : options_(std::move(options)),
      pools_(options_.detail),
      data_(std::make_shared<std::vector<SessionRecord>>()),
      next_prune_(kPruneFloor) {}

void SessionCore::put(const json::value& event) {
  SessionRecord record;
  const json::value* ts = json::find(event, "ts");
  const json::value* rt = json::find(event, "rt");
  if (!event.is_object()) {
    record.malformed = SessionRecord::Malformed::kNotObject;
  } else if (ts == nullptr || !is_number(*ts)) {
    record.malformed = SessionRecord::Malformed::kNoStamp;
  } else if (rt == nullptr || !(json::is_text(*rt) || is_number(*rt))) {
    record.malformed = SessionRecord::Malformed::kNoToken;
  } else {
    record.ts = stamp_of(*ts);
    record.rt = tokens_.intern(*rt);
    record.rt_slot = record.rt->slot;
    if (options_.decode) options_.decode(event, record, pools_);
    if (record.account) record.account_slot = record.account->slot;
  }
  std::lock_guard lock(mutex_);
  arrived_.push_back(std::move(record));
  if (data_->size() + arrived_.size() >= next_prune_) {
    keep_locked(options_.now(), false);
    next_prune_ = std::max(kPruneFloor, 2 * data_->size());
  }
}

void SessionCore::keep_locked(std::int64_t now, bool at_window) {
  // Stale: no later window keeps it. Ahead: stamped more than a window's length ahead of the clock; only
  // a window drops it, since a later window might keep it.
  const double stale = static_cast<double>(now - kWindowSeconds);
  const double ahead = static_cast<double>(now + kWindowSeconds);
  auto keep = [&](const SessionRecord& record) {
    if (record.malformed != SessionRecord::Malformed::kNone) {
      if (options_.on_drop) options_.on_drop(drop_line(record.malformed));
      return false;
    }
    if (at_window && record.ts > ahead) {
      if (options_.on_drop) options_.on_drop("dropped an event stamped more than 60 seconds ahead of the clock");
      return false;
    }
    return record.ts > stale;
  };
  // A window still in a scrape's hands is left alone; otherwise the list is cut down in place.
  if (leases_ > 0) {
    auto fresh = std::make_shared<std::vector<SessionRecord>>();
    fresh->reserve(data_->size() + arrived_.size());
    for (const SessionRecord& record : *data_) {
      if (keep(record)) fresh->push_back(record);
    }
    data_ = std::move(fresh);
    ++generation_;
    leases_ = 0;
  } else {
    std::erase_if(*data_, [&](const SessionRecord& record) { return !keep(record); });
  }
  for (SessionRecord& record : arrived_) {
    if (keep(record)) data_->push_back(std::move(record));
  }
  arrived_.clear();
  pools_.sweep();
  tokens_.sweep();
}

Window SessionCore::window() {
  std::lock_guard lock(mutex_);
  keep_locked(options_.now(), true);
  next_prune_ = std::max(kPruneFloor, 2 * data_->size());
  // The lease ends under the mutex, so that a later change in place follows every read of the window.
  ++leases_;
  return Window(data_.get(), [this, held = data_, generation = generation_](const std::vector<SessionRecord>*) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) --leases_;
  });
}

std::size_t SessionCore::size() const {
  std::lock_guard lock(mutex_);
  return data_->size() + arrived_.size();
}

Reduced SessionCore::format_rt_group(Window window) {
  Reduced reduced;
  reduced.lock_ = std::unique_lock(counting_);
  reduced.marks_ = &marks_;
  const std::vector<SessionRecord>& records = *window;
  const std::uint32_t mark = ++marks_;

  // A token slot freed since the last reduction belongs to a new token: it has no place yet.
  token_scratch_.resize(tokens_.slot_limit());
  token_of_slot_.resize(token_scratch_.size());
  for (const std::uint32_t slot : tokens_.take_freed()) {
    if (slot < token_scratch_.size()) token_scratch_[slot] = TokenScratch{};
  }

  // In arrival order: the last record of each token; the tokens that the last reduction ordered go to
  // their old places, the others are sorted and merged in.
  std::vector<std::uint32_t> ranked(ranked_, kNoSlot);
  std::vector<std::uint32_t> fresh;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t slot = records[i].rt_slot;
    TokenScratch& token = token_scratch_[slot];
    if (token.mark != mark) {
      token.mark = mark;
      token_of_slot_[slot] = records[i].rt.get();
      if (token.rank_mark == rank_mark_ && rank_mark_ != 0 && token.rank < ranked_ && ranked[token.rank] == kNoSlot) {
        ranked[token.rank] = slot;
      } else {
        fresh.push_back(slot);
      }
    }
    token.last = static_cast<std::uint32_t>(i);
  }
  std::erase(ranked, kNoSlot);
  const auto by_rt = [this](std::uint32_t a, std::uint32_t b) {
    return rt_less(token_of_slot_[a]->value, token_of_slot_[b]->value);
  };
  std::sort(fresh.begin(), fresh.end(), by_rt);
  // Each new token finds its place among the ordered ones by a search, not by reading them all.
  std::vector<std::uint32_t> order;
  order.reserve(ranked.size() + fresh.size());
  auto from = ranked.begin();
  for (const std::uint32_t slot : fresh) {
    const auto to = std::upper_bound(from, ranked.end(), slot, by_rt);
    order.insert(order.end(), from, to);
    order.push_back(slot);
    from = to;
  }
  order.insert(order.end(), from, ranked.end());
  for (std::size_t k = 0; k < order.size(); ++k) {
    token_scratch_[order[k]].rank = static_cast<std::uint32_t>(k);
    token_scratch_[order[k]].rank_mark = mark;
  }
  rank_mark_ = mark;
  ranked_ = static_cast<std::uint32_t>(order.size());

  // In arrival order again, each token's last record to its place.
  reduced.events_.reset(new ReducedEvent[order.size()]);
  reduced.size_ = order.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SessionRecord& record = records[i];
    const TokenScratch& token = token_scratch_[record.rt_slot];
    if (token.last != i) continue;
    reduced.events_[token.rank] = ReducedEvent{record.key.get(),
                                               record.domain.get(),
                                               record.platform_detail.get(),
                                               record.failure.get(),
                                               static_cast<std::uint32_t>(i),
                                               record.account_slot,
                                               record.platform};
  }
  reduced.account_limit_ = pools_.accounts.slot_limit();
  reduced.window_ = std::move(window);
  return reduced;
}

std::string_view platform_of_text(std::string_view user_agent) {
  if (user_agent.empty()) return "Nao identificado";
  const std::string ua = fold_case(user_agent);
  if (contains(ua, "tavio-stb")) return "STB";
  if (contains(ua, "tavio-roku")) return "Roku";
  if (contains(ua, "tavio-mobile")) return "Mobile";
  if (contains(ua, "smart") && contains(ua, "tv")) return "Smart-TV";
  if (contains(ua, "stblinux")) return "CajaLinux";
  return "Browser";
}

std::string_view get_platform_by_user_agent(const json::value& user_agent) {
  if (!json::py_truthy(user_agent)) return "Nao identificado";
  if (!json::is_text(user_agent)) {
    throw json::TypeError("user agent is not text: " + json::dumps_allow_nan(user_agent).substr(0, 100));
  }
  return platform_of_text(user_agent.get_string());
}

const json::value& member(const json::value& event, std::string_view key) {
  const json::value* found = json::find(event, key);
  if (found == nullptr) throw json::TypeError(fmt::format("event has no member {}", key));
  return *found;
}

std::string label_text(const json::value& v) {
  if (json::is_text(v)) return std::string(v.get_string());
  if (v.is_null()) return "";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double() && !std::isfinite(v.get_double())) return v.get_double() > 0 ? "inf" : "-inf";
  return json::dumps_allow_nan(v);
}

std::string equality_key(const json::value& v) {
  if (json::is_text(v)) return "s" + std::string(v.get_string());
  if (is_number(v)) {
    std::string key = "n";
    json::append_number_key(key, v);
    return key;
  }
  if (v.is_null()) return "z";
  if (v.is_bool()) return v.get_bool() ? "b1" : "b0";
  return "j" + label_text(v);
}

void check_orderable(std::span<const json::value* const> keys) {
  if (keys.size() < 2) return;
  const bool numbers = std::all_of(keys.begin(), keys.end(), [](const json::value* k) { return is_number(*k); });
  const bool texts = std::all_of(keys.begin(), keys.end(), [](const json::value* k) { return json::is_text(*k); });
  if (!numbers && !texts) throw json::TypeError("values of different kinds cannot be ordered");
}

}  // namespace zelk::exporters

namespace zelk::exporters {

void check_keys_orderable(const Reduced& reduced, std::string_view name) {
  // The kinds of the distinct keys decide, as those of every event would.
  const std::uint32_t mark = reduced.fresh_mark();
  std::vector<const json::value*> keys;
  for (const ReducedEvent& event : reduced.events()) {
    if (event.key == nullptr) throw json::TypeError(fmt::format("event has no member {}", name));
    if (event.key->mark != mark) {
      event.key->mark = mark;
      keys.push_back(&event.key->value);
    }
  }
  if (reduced.events().size() >= 2 && keys.size() == 1) keys.push_back(keys.front());
  check_orderable(keys);
}

}  // namespace zelk::exporters
