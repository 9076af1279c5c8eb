#include "app/routers/live/guide.h"

#include <string>
#include <string_view>
#include <utility>

#include "app/routers/build_response.h"
#include "app/routers/live/live.h"
#include "app/routers/text_memo.h"

namespace zelk::routers::live::guide {
namespace {

constexpr JsonResponseBuilder build_response{"application/json; charset=utf-8"};

struct ProgrammeTimes {
  text::NaiveDateTime start;
  text::NaiveDateTime stop;
};

ProgrammeTimes programme_times(const json::value& entry) {
  if (!entry.is_object()) throw json::TypeError("programme entry is not an object");
  ProgrammeTimes times;
  // Both texts are read, start first, before any comparison.
  for (const auto& [name, field] : {std::pair{"start", &times.start}, std::pair{"stop", &times.stop}}) {
    const json::value* text_value = entry.get_object().if_contains(name);
    if (text_value == nullptr) {
      throw json::TypeError(std::string("programme entry has no member '") + name + "'");
    }
    if (!json::is_text(*text_value)) {
      throw json::TypeError(std::string("programme entry ") + name + " is not a text");
    }
    *field = text::parse_strptime_form(text_value->get_string());
  }
  return times;
}

const json::array& programme_list(const json::value& stored) {
  if (!stored.is_array()) throw json::TypeError("programme list is not a JSON array");
  return stored.get_array();
}

text::NaiveDateTime local_bound(const http::LaxInt& epoch) {
  if (!epoch.in_range) throw text::DateTimeError("timestamp out of range");
  return text::epoch_to_local(epoch.value);
}

// The running entries and the one after each.
json::array now_and_next(const json::array& list, const text::NaiveDateTime& current_time) {
  json::array answer;
  bool parse_next = false;
  for (const json::value& entry : list) {
    const ProgrammeTimes p = programme_times(entry);
    if ((current_time > p.start && current_time < p.stop) || parse_next) {
      answer.push_back(entry);
      parse_next = !parse_next;
    }
  }
  return answer;
}

bool reaches(const ProgrammeTimes& p, const text::NaiveDateTime& start_datetime) {
  return start_datetime < p.start || (start_datetime > p.start && start_datetime < p.stop);
}

json::array from_start(const json::array& list, const text::NaiveDateTime& start_datetime,
                       const std::optional<text::NaiveDateTime>& stop_datetime) {
  json::array answer;
  for (const json::value& entry : list) {
    const ProgrammeTimes p = programme_times(entry);
    if (reaches(p, start_datetime) && (!stop_datetime || *stop_datetime > p.start)) {
      answer.push_back(entry);
    }
  }
  return answer;
}

// A channel's list changes a few times a day and every box reads it: the lists this loop read
// last, parsed.
const json::value& parsed_list(const std::string& stored) {
  thread_local TextMemo<json::value, 16> recent;
  if (const json::value* list = recent.find(stored)) return *list;
  json::value list = json::parse(stored);
  return recent.keep(stored, std::move(list));
}

asio::awaitable<http::Response> get_guide(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::optional<std::string> channel_id = params.query_opt("channel_id");
  GuideQuery query;
  query.start = params.query_int_opt("start");
  query.stop = params.query_int_opt("stop");
  params.check();
  query.now = request.has_query_key("now");

  // Without a channel id the key ends in None.
  const std::optional<std::string> stored =
      co_await context.broker.GBROKER->get("guide:" + channel_id.value_or("None"));
  if (!stored || stored->empty()) throw http::HttpError(404);

  co_return build_response(select_entries(parsed_list(*stored), query, context.clock.utc_now()));
}

}  // namespace

json::value select_entries(const json::value& stored, const GuideQuery& query,
                           const text::NaiveDateTime& current_utc) {
  if (query.now) return now_and_next(programme_list(stored), current_utc);
  if (query.start && query.stop) {
    const text::NaiveDateTime start_datetime = local_bound(*query.start);
    const text::NaiveDateTime stop_datetime = local_bound(*query.stop);
    return from_start(programme_list(stored), start_datetime, stop_datetime);
  }
  if (query.start) return from_start(programme_list(stored), local_bound(*query.start), std::nullopt);
  return stored;
}

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "",
             [context](http::Request& request) { return get_guide(context, request); });
}

}  // namespace zelk::routers::live::guide
