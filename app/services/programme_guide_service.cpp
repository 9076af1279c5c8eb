/*
 * Reads a channel's stored programme list and selects the entries that touch a time window.
 * get_epgs_for_channel fetches through EpgRepository, which decodes the JSON into Epg values, then
 * parses the two window bounds and filters. Decoding is all or nothing: one malformed entry throws
 * and no partial guide is returned. Times stay naive throughout and become epochs in to_response.
 */
#include "app/services/programme_guide_service.h"

#include <string>
#include <utility>

namespace zelk::services {
namespace {

// A member of a programme entry, looked up without inserting; a missing one fails the whole list.
const json::value& member(const json::object& entry, std::string_view name, std::size_t index) {
  // The returned reference points into the entry, so it is usable only while the parsed list
  // lives.
  const json::value* found = entry.if_contains(name);
  if (found == nullptr) {
    throw json::TypeError("programme entry " + std::to_string(index) + " has no member '" +
                          std::string(name) + "'");
  }
  return *found;
}

std::string_view text_field(const json::value& v, std::string_view field, std::size_t index) {
  if (!json::is_text(v)) {
    throw json::TypeError("programme entry " + std::to_string(index) + ": " + std::string(field) +
                          " should be a valid string");
  }
  return v.get_string();
}

text::NaiveDateTime datetime_field(const json::value& v, std::string_view field, std::size_t index) {
  const std::string_view raw = text_field(v, field, index);
  try {
    // The error is thrown again as the same type, with the zero-based entry index and the field
    // name put before the parser's own message.
    return text::parse_record_form(raw);
  } catch (const text::DateTimeError& error) {
    throw text::DateTimeError("programme entry " + std::to_string(index) + ": " +
                              std::string(field) + ": " + error.what());
  }
}

}  // namespace

json::object Epg::to_response() const {
  // The stored times carry no zone, so the epochs depend on the time zone the process runs in.
  return response(title, text::local_to_epoch(start), text::local_to_epoch(end));
}

json::object Epg::response(std::string_view title, std::int64_t start_epoch, std::int64_t end_epoch) {
  json::object out;
  out.reserve(3);
  out.emplace("titulo", title);
  out.emplace("fecha_ini", start_epoch);
  out.emplace("fecha_fin", end_epoch);
  return out;
}

std::string EpgRepository::key_for(std::string_view channel_id) {
  std::string key = "guide:";
  key.append(channel_id);
  return key;
}

boost::asio::awaitable<std::vector<Epg>> EpgRepository::fetch_by_channel_id(const std::string& channel_id) const {
  co_return decode(co_await broker_.get(key_for(channel_id)));
}

// Text that is present but holds an empty array also yields an empty guide, by way of the loop
// running zero times.
std::vector<Epg> EpgRepository::decode(const std::optional<std::string>& stored) {
  // A missing key and an empty text are an empty guide; nothing is decoded.
  if (!stored || stored->empty()) return {};

  const json::value list = json::parse(*stored);
  if (!list.is_array()) throw json::TypeError("programme list is not a JSON array");

  std::vector<Epg> programmes;
  programmes.reserve(list.get_array().size());
  std::size_t index = 0;
  for (const json::value& element : list.get_array()) {
    if (!element.is_object()) {
      throw json::TypeError("programme entry " + std::to_string(index) + " is not an object");
    }
    const json::object& entry = element.get_object();
    // Members are looked up in this order, so a missing one is named as the reader meets it.
    const json::value& start = member(entry, "start", index);
    const json::value& stop = member(entry, "stop", index);
    const json::value& title = member(entry, "title", index);
    Epg epg;
    // The title is copied because the view from text_field points into the parsed list, which is
    // destroyed when decode returns.
    epg.title = std::string(text_field(title, "title", index));
    epg.start = datetime_field(start, "start", index);
    epg.end = datetime_field(stop, "stop", index);
    programmes.push_back(std::move(epg));
    ++index;
  }
  return programmes;
}

bool ProgrammeGuideService::falls_in_window(const text::NaiveDateTime& programme_start,
                                            const text::NaiveDateTime& programme_end,
                                            const text::NaiveDateTime& start, const text::NaiveDateTime& stop) {
  // With a window from 10:00 to 12:00, 09:30-10:30 passes by the second half and 11:00-13:00 by
  // the first. 09:00-10:00 fails because its end equals the bound, and a start at exactly 10:00
  // satisfies neither half.
  const bool reaches_window = programme_start > start || (programme_start < start && programme_end > start);
  // This drops programmes that start at or after the end of the window, so a 12:00 start is
  // refused for a window ending at 12:00.
  return reaches_window && stop > programme_start;
}

std::vector<Epg> ProgrammeGuideService::select_window(std::vector<Epg> programmes,
                                                      const text::NaiveDateTime& start,
                                                      const text::NaiveDateTime& stop) {
  std::vector<Epg> selected;
  for (Epg& programme : programmes) {
    // The vector was taken by value, so chosen programmes can be moved out of it and keep their
    // stored order.
    if (falls_in_window(programme.start, programme.end, start, stop)) selected.push_back(std::move(programme));
  }
  return selected;
}

boost::asio::awaitable<std::vector<Epg>> ProgrammeGuideService::get_epgs_for_channel(
    const EpgForChannelDTO& input) const {
  // Read the list first: a store or decoding failure surfaces before the window is looked at.
  std::vector<Epg> programmes = co_await epg_repository_.fetch_by_channel_id(input.channel_id);
  // The bounds use the strptime form, which demands seconds and a white-space separator, while
  // stored entries use the record form, which also takes 'T' and may omit seconds.
  const text::NaiveDateTime start_datetime = text::parse_strptime_form(input.start);
  const text::NaiveDateTime stop_datetime = text::parse_strptime_form(input.end);
  co_return select_window(std::move(programmes), start_datetime, stop_datetime);
}

}  // namespace zelk::services
