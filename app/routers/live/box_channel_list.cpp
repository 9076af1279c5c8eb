#include "app/routers/live/box_channel_list.h"

#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include "app/http/async_limit.h"
#include "app/http/compute.h"
#include "app/routers/build_response.h"
#include "app/routers/live/live.h"
#include "app/services/programme_guide_service.h"
#include "app/text/text.h"

namespace zelk::routers::live::box_channel_list {
namespace {

constexpr JsonResponseBuilder build_response{"application/json"};
constexpr std::int64_t kWindowSeconds = 2 * 60 * 60;

text::NaiveDateTime whole_seconds(text::NaiveDateTime t) {
  t.microsecond = 0;
  return t;
}

const json::value& required(const json::object& document, std::string_view name,
                            std::string_view what) {
  const json::value* found = document.if_contains(name);
  if (found == nullptr) {
    throw json::TypeError(std::string(what) + " has no member '" + std::string(name) + "'");
  }
  return *found;
}

// epoch(hour) + lifetime, as a JSON number of the lifetime's kind.
json::value expiration_time(std::int64_t hour_epoch, const json::value& lifetime) {
  if (lifetime.is_double()) return static_cast<double>(hour_epoch) + lifetime.get_double();
  // Beyond 64 bits the sum only meets the renewal rule, which compares it as a double.
  if (json::is_big_integer(lifetime)) return static_cast<double>(hour_epoch) + json::to_double(lifetime);
  __int128 sum = hour_epoch;
  if (lifetime.is_int64()) {
    sum += lifetime.get_int64();
  } else if (lifetime.is_uint64()) {
    sum += lifetime.get_uint64();
  } else {
    throw json::TypeError("lifetime is not a number");
  }
  if (sum >= std::numeric_limits<std::int64_t>::min() &&
      sum <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(sum);
  }
  if (sum >= 0 && sum <= std::numeric_limits<std::uint64_t>::max()) {
    return static_cast<std::uint64_t>(sum);
  }
  throw std::out_of_range("expiration time out of range");
}

// The programme guide's own reading: every entry decoded, then the window rule.
json::array decode_programmes(const std::optional<std::string>& stored, const EpgWindow& window) {
  const std::vector<services::Epg> epgs = services::ProgrammeGuideService::select_window(
      services::EpgRepository::decode(stored), window.start, window.end);
  json::array epg;
  epg.reserve(epgs.size());
  for (const services::Epg& programme : epgs) epg.emplace_back(programme.to_response());
  return epg;
}

// The epochs of local date-times met during one request, the last ones remembered: one
// programme's stop is the next one's start, and the channels of a box share their hours.
class LocalEpochs {
 public:
  std::int64_t of(const text::NaiveDateTime& t) {
    const auto slot = static_cast<std::size_t>(t.year * 31 + t.month * 37 + t.day * 41 + t.hour * 43 +
                                               t.minute * 47 + t.second * 53 + t.microsecond) % known_.size();
    Known& k = known_[slot];
    if (!k.set || k.time != t) k = {t, text::local_to_epoch(t), true};
    return k.epoch;
  }

 private:
  struct Known {
    text::NaiveDateTime time;
    std::int64_t epoch = 0;
    bool set = false;
  };
  std::array<Known, 64> known_{};
};

// A reader per thread, kept for lists up to this size (it holds about 14 bytes per byte of the
// largest text it has read); a larger list is read by a reader of its own, released after it.
constexpr std::size_t kKeptReaderCapacity = 64 * 1024;

simdjson::dom::parser make_reader() {
  simdjson::dom::parser reader;
  // The same nesting limit as the document reader.
  if (reader.allocate(4096, json::kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  return reader;
}

// The entry's programmes read in one SIMD pass, or nullopt for any list that the programme
// guide's decoder might refuse: a text that is not JSON (or that this reader takes more strictly,
// such as an integer beyond 64 bits), not an array of objects, an entry without a text start,
// stop or title (a repeated member counts with its last value), or a time it cannot parse or
// convert.
std::optional<json::array> scan_programmes(const std::string& text, const EpgWindow& window, LocalEpochs& epochs) {
  thread_local simdjson::dom::parser kept_reader = make_reader();
  std::optional<simdjson::dom::parser> own_reader;
  simdjson::dom::parser* reader = &kept_reader;
  if (text.size() > kKeptReaderCapacity) reader = &own_reader.emplace(make_reader());

  simdjson::dom::element root;
  simdjson::dom::array list;
  // The reader works in place when the text's buffer has room for its padding, else on a copy.
  if (reader->parse(text).get(root) != simdjson::SUCCESS ||
      root.get_array().get(list) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  json::array epg;
  std::optional<std::string_view> last_stop_text;  // in the reader's buffer, as long as the list is read
  text::NaiveDateTime last_stop;
  for (const simdjson::dom::element element : list) {
    simdjson::dom::object entry;
    if (element.get_object().get(entry) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::element start, stop, title;
    bool has_start = false, has_stop = false, has_title = false;
    for (const simdjson::dom::key_value_pair member : entry) {
      if (member.key == "start") {
        start = member.value;
        has_start = true;
      } else if (member.key == "stop") {
        stop = member.value;
        has_stop = true;
      } else if (member.key == "title") {
        title = member.value;
        has_title = true;
      }
    }
    if (!has_start || !has_stop || !has_title || !title.is_string()) return std::nullopt;
    std::string_view start_text, stop_text;
    if (start.get_string().get(start_text) != simdjson::SUCCESS ||
        stop.get_string().get(stop_text) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    text::NaiveDateTime programme_start, programme_end;
    try {
      // A programme usually starts with the text at which the one before it stopped.
      programme_start = last_stop_text && start_text == *last_stop_text ? last_stop : text::parse_record_form(start_text);
      programme_end = text::parse_record_form(stop_text);
    } catch (const text::DateTimeError&) {
      return std::nullopt;
    }
    last_stop_text = stop_text;
    last_stop = programme_end;
    if (!services::ProgrammeGuideService::falls_in_window(programme_start, programme_end, window.start,
                                                          window.end)) {
      continue;
    }
    try {
      epg.emplace_back(services::Epg::response(title.get_string().value_unsafe(), epochs.of(programme_start),
                                               epochs.of(programme_end)));
    } catch (const text::DateTimeError&) {
      // A time the local clock cannot take fails only after every entry is decoded.
      return std::nullopt;
    }
  }
  return epg;
}

json::array programmes_in_window(const std::optional<std::string>& stored, const EpgWindow& window,
                                 LocalEpochs& epochs) {
  if (!stored || stored->empty()) return {};
  if (std::optional<json::array> epg = scan_programmes(*stored, window, epochs)) return std::move(*epg);
  return decode_programmes(stored, window);
}

// Requests that hold their programme lists at once. A box of 150 channels reads some 1.5 MB of
// lists, held until a compute thread has made the answer; without a bound a burst of requests holds
// every box's lists while they queue for the compute pool. Fewer holders hold less but make the
// boxes queue longer behind the other work of the pool: 32 hold some 50 MB at most.
constexpr std::size_t kListHolders = 32;

http::AsyncLimit& held_lists_limit() {
  static http::AsyncLimit limit(kListHolders);
  return limit;
}

asio::awaitable<http::Response> box_channel_list(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string mac = params.query("mac");
  const std::string ver = params.query("ver");
  params.check();

  spdlog::warn("mac: {}, ver: {}", text::escape_for_log(mac), text::escape_for_log(ver));

  try {
    // Read the box's authorisation document; none means the box must log in again.
    const std::optional<std::string> mac_auth = co_await context.broker.SBROKER->get("auth:mac:" + mac);
    if (!mac_auth || mac_auth->empty()) co_return build_response(nullptr, 428);

    json::value document = json::parse(*mac_auth);
    if (!document.is_object()) throw json::TypeError("authorisation document is not an object");
    json::object& auth_response = document.get_object();

    // Ask the session rules whether the session must be renewed first.
    const json::value& hour = required(auth_response, "hour", "authorisation document");
    if (!json::is_text(hour)) throw json::TypeError("hour is not a text");
    const std::int64_t hour_epoch = to_timestamp(hour.get_string());
    const json::value& lifetime = required(auth_response, "lifetime", "authorisation document");
    const json::value expiration = expiration_time(hour_epoch, lifetime);
    if (context.rules.should_renew(lifetime, expiration, 20)) co_return build_response(nullptr, 428);

    // Refresh the time of issue in its place and add every channel's programmes.
    auth_response.insert_or_assign("hour", text::format_datetime(context.clock.local_now()));
    const EpgWindow window = next_two_hours(context.clock);
    EpgEntries found = collect_epg_entries(auth_response);
    // The programme lists and the answer made of them are megabytes: a bounded number of requests
    // hold them at once, and the others wait their turn.
    const http::AsyncLimit::Slot slot = co_await held_lists_limit().acquire();
    std::vector<std::optional<std::string>> lists;
    if (!found.entries.empty()) {
      lists = co_await context.guide_service.epg_repository().broker().get_many(std::move(found.keys));
    }
    // Decoding the lists and writing the answer is long work: it runs off the loop.
    co_return co_await http::on_compute_pool([&] {
      if (!found.entries.empty()) fill_epg(found, lists, window);
      return build_response(document);
    });
  } catch (const std::exception& error) {
    spdlog::error("Exception detected: {}", text::escape_for_log(error.what()));
    co_return build_response(nullptr, 428);
  }
}

}  // namespace

EpgWindow next_two_hours(const text::Clock& clock) {
  EpgWindow window;
  window.start = whole_seconds(clock.local_now());
  window.end = text::add_seconds(whole_seconds(clock.local_now()), kWindowSeconds);
  return window;
}

json::array programmes_in_window(const std::optional<std::string>& stored, const EpgWindow& window) {
  LocalEpochs epochs;
  return programmes_in_window(stored, window, epochs);
}

std::int64_t to_timestamp(std::string_view datetime_string) {
  return text::local_to_epoch(text::parse_strptime_form(datetime_string));
}

EpgEntries collect_epg_entries(json::object& auth_response) {
  json::value* categories = auth_response.if_contains("categories");
  if (categories == nullptr) throw json::TypeError("authorisation document has no member 'categories'");
  if (!categories->is_object()) throw json::TypeError("categories is not a JSON object");
  EpgEntries found;
  for (auto& category : categories->get_object()) {
    if (!category.value().is_array()) throw json::TypeError("a category is not a JSON array");
    for (json::value& element : category.value().get_array()) {
      if (!element.is_object()) throw json::TypeError("a channel entry is not a JSON object");
      json::object& entry = element.get_object();
      const json::value& id = required(entry, "id", "channel entry");
      if (!json::is_text(id)) throw json::TypeError("channel entry id should be a valid string");
      found.entries.push_back(&entry);
      found.keys.push_back(services::EpgRepository::key_for(id.get_string()));
    }
  }
  return found;
}

void fill_epg(const EpgEntries& found, const std::vector<std::optional<std::string>>& lists,
              const EpgWindow& window) {
  // One programme list per entry, also when a channel appears in several categories.
  if (lists.size() != found.entries.size()) throw std::runtime_error("programme list reply count mismatch");
  LocalEpochs epochs;
  for (std::size_t i = 0; i < found.entries.size(); ++i) {
    found.entries[i]->insert_or_assign("epg", programmes_in_window(lists[i], window, epochs));
  }
}

json::object& update_auth_response_with_epg(json::object& auth_response, const EpgWindow& window,
                                            const ProgrammeListReader& read_lists) {
  const EpgEntries found = collect_epg_entries(auth_response);
  if (found.entries.empty()) return auth_response;
  fill_epg(found, read_lists(found.keys), window);
  return auth_response;
}

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "/boxChannelList",
             [context](http::Request& request) { return box_channel_list(context, request); });
}

}  // namespace zelk::routers::live::box_channel_list
