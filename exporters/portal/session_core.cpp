#include "exporters/portal/session_core.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace zelk::exporters {

namespace {

// The list is pruned in put once it holds at least this many events.
constexpr std::size_t kPruneFloor = 1 << 16;

bool is_number(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// ts > limit, compared exactly in the stamp's own kind.
bool stamp_after(const json::value& ts, std::int64_t limit) {
  if (ts.is_int64()) return ts.get_int64() > limit;
  if (ts.is_uint64()) return limit < 0 || ts.get_uint64() > static_cast<std::uint64_t>(limit);
  return ts.get_double() > static_cast<double>(limit);
}

// Why an event can never be counted, or nullptr when it can.
const char* malformed(const json::value& event) {
  if (!event.is_object()) return "an event that is not a JSON object";
  const json::value* ts = json::find(event, "ts");
  if (ts == nullptr || !is_number(*ts)) return "an event without a numeric ts";
  const json::value* rt = json::find(event, "rt");
  if (rt == nullptr || !(rt->is_string() || is_number(*rt))) return "an event without a text or number rt";
  return nullptr;
}

// Orders refresh tokens: numbers by value before texts, texts by code point.
bool rt_less(const json::value& a, const json::value& b) {
  const bool a_text = a.is_string();
  const bool b_text = b.is_string();
  if (a_text != b_text) return !a_text;
  if (a_text) return std::string_view(a.get_string()) < std::string_view(b.get_string());
  return json::py_less(a, b);
}

bool rt_equal(const json::value& a, const json::value& b) {
  if (a.is_string() && b.is_string()) return a.get_string() == b.get_string();
  return json::py_equal(a, b);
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

SessionCore::SessionCore(std::function<void(std::string_view)> on_drop, WallClock now)
    : on_drop_(std::move(on_drop)), now_(std::move(now)), next_prune_(kPruneFloor) {}

void SessionCore::put(json::value event) {
  auto shared = std::make_shared<const json::value>(std::move(event));
  std::lock_guard lock(mutex_);
  data_.push_back(std::move(shared));
  if (data_.size() >= next_prune_) {
    data_ = filter_locked(now_());
    next_prune_ = std::max(kPruneFloor, 2 * data_.size());
  }
}

std::vector<Event> SessionCore::filter_locked(std::int64_t now) const {
  const std::int64_t limit = now - 60;
  std::vector<Event> kept;
  kept.reserve(data_.size());
  for (const Event& event : data_) {
    if (const char* why = malformed(*event)) {
      if (on_drop_) on_drop_(fmt::format("dropped {}", why));
      continue;
    }
    if (stamp_after(*json::find(*event, "ts"), limit)) kept.push_back(event);
  }
  return kept;
}

std::vector<Event> SessionCore::window() {
  const std::int64_t now = now_();
  std::lock_guard lock(mutex_);
  data_ = filter_locked(now);
  next_prune_ = std::max(kPruneFloor, 2 * data_.size());
  return data_;
}

std::vector<Event> SessionCore::get_data_from_last_minute() const {
  const std::int64_t now = now_();
  std::lock_guard lock(mutex_);
  return filter_locked(now);
}

std::size_t SessionCore::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

std::vector<RtGroup> grouped_session_tokens(const std::vector<Event>& data) {
  std::vector<std::pair<const json::value*, std::size_t>> keyed;
  keyed.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) keyed.emplace_back(&member(*data[i], "rt"), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return rt_less(*a.first, *b.first); });
  std::vector<RtGroup> groups;
  for (const auto& [rt, index] : keyed) {
    if (groups.empty() || !rt_equal(*groups.back().rt, *rt)) groups.push_back(RtGroup{rt, {}});
    groups.back().events.push_back(data[index]);
  }
  return groups;
}

std::vector<Event> format_rt_group(const std::vector<Event>& data) {
  // The same as the last event of each group of grouped_session_tokens, without building the groups.
  // When every rt is text, as the clients send them, the texts are sorted by their first eight bytes
  // held in place (most tokens differ there), then by the whole text, ties in list order.
  struct Keyed {
    std::uint64_t head;  // the first eight bytes, big-endian, zero-padded
    std::string_view text;
    std::size_t index;
  };
  std::vector<Keyed> texts;
  texts.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const json::value& rt = member(*data[i], "rt");
    if (!rt.is_string()) break;
    const std::string_view text = rt.get_string();
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      head = (head << 8) | (k < text.size() ? static_cast<unsigned char>(text[k]) : 0u);
    }
    texts.push_back(Keyed{head, text, i});
  }
  if (texts.size() == data.size()) {
    std::sort(texts.begin(), texts.end(), [](const Keyed& a, const Keyed& b) {
      if (a.head != b.head) return a.head < b.head;
      if (a.text != b.text) return a.text < b.text;
      return a.index < b.index;
    });
    std::vector<Event> reduced;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i + 1 == texts.size() || texts[i].text != texts[i + 1].text) reduced.push_back(data[texts[i].index]);
    }
    return reduced;
  }

  std::vector<std::pair<const json::value*, std::size_t>> keyed;
  keyed.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) keyed.emplace_back(&member(*data[i], "rt"), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return rt_less(*a.first, *b.first); });
  std::vector<Event> reduced;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const bool last_of_run = i + 1 == keyed.size() || !rt_equal(*keyed[i].first, *keyed[i + 1].first);
    if (last_of_run) reduced.push_back(data[keyed[i].second]);
  }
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
  if (!user_agent.is_string()) {
    throw json::TypeError("user agent is not text: " + json::dumps(user_agent).substr(0, 100));
  }
  return platform_of_text(user_agent.get_string());
}

const json::value& member(const json::value& event, std::string_view key) {
  const json::value* found = json::find(event, key);
  if (found == nullptr) throw json::TypeError(fmt::format("event has no member {}", key));
  return *found;
}

std::string label_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double() && !std::isfinite(v.get_double())) return v.get_double() > 0 ? "inf" : "-inf";
  return json::dumps(v);
}

std::string equality_key(const json::value& v) {
  if (v.is_string()) return "s" + std::string(v.get_string());
  if (v.is_int64()) return "n" + std::to_string(v.get_int64());
  if (v.is_uint64()) return "n" + std::to_string(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 18446744073709551616.0) {
      if (d < 0) return "n" + std::to_string(static_cast<std::int64_t>(d));
      return "n" + std::to_string(static_cast<std::uint64_t>(d));
    }
    return fmt::format("n{}", d);
  }
  if (v.is_null()) return "z";
  if (v.is_bool()) return v.get_bool() ? "b1" : "b0";
  return "j" + label_text(v);
}

void check_orderable(std::span<const json::value* const> keys) {
  if (keys.size() < 2) return;
  const bool numbers = std::all_of(keys.begin(), keys.end(), [](const json::value* k) { return is_number(*k); });
  const bool texts = std::all_of(keys.begin(), keys.end(), [](const json::value* k) { return k->is_string(); });
  if (!numbers && !texts) throw json::TypeError("values of different kinds cannot be ordered");
}

}  // namespace zelk::exporters
