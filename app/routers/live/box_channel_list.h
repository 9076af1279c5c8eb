// The work of the box channel list that needs no server: the programme window, the authorisation
// document's expiration, and the filling of every channel entry's programmes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json/json.h"
#include "app/text/datetime.h"

namespace zelk::routers::live::box_channel_list {

// The programme window of one request, in local time, whole seconds.
struct EpgWindow {
  text::NaiveDateTime start;
  text::NaiveDateTime end;
};

// start: the local time now; end: the local time read again, plus two hours on the civil calendar.
EpgWindow next_two_hours(const text::Clock& clock);

// "%Y-%m-%d %H:%M:%S" read as local time, in epoch seconds. Throws text::DateTimeError.
std::int64_t to_timestamp(std::string_view datetime_string);

// Reads the programme lists of the given store keys, one reply per key, in order.
using ProgrammeListReader =
    std::function<std::vector<std::optional<std::string>>(const std::vector<std::string>& keys)>;

// The `epg` of a channel entry: the programmes of its stored list (none for a missing key or an
// empty text) that fall in the window, in stored order and in the programme response form. It
// reads the list with a SIMD JSON reader, parsing each programme's start and stop and taking its
// title only when it falls in the window; a list that this reading refuses is read again by the
// programme guide's decoder, so that every list fails, and answers, exactly as that decoder makes
// it (json::ParseError, json::TypeError, text::DateTimeError).
json::array programmes_in_window(const std::optional<std::string>& stored, const EpgWindow& window);

// The channel entries of an authorisation document that get programmes, in stored order (values of
// `categories` in order, entries in order), and the store key of each entry's programme list.
struct EpgEntries {
  std::vector<json::object*> entries;
  std::vector<std::string> keys;
};

// Collects the entries. Throws json::TypeError for a document of the wrong shape (no `categories`
// object, a value that is not an array of objects, an entry without a text `id`).
EpgEntries collect_epg_entries(json::object& auth_response);

// Sets each entry's `epg` to its channel's programmes of the window, in the programme response form,
// from its stored list (`lists[i]` for entry i). Throws whatever decoding a list throws.
void fill_epg(const EpgEntries& entries, const std::vector<std::optional<std::string>>& lists,
              const EpgWindow& window);

// Sets the `epg` of every channel entry of `categories` (values in stored order, entries in order)
// to its channel's programmes of the window, in the programme response form: one programme list
// per entry, all read through one call of `read_lists`. Throws json::TypeError for a document of
// the wrong shape (no `categories` object, a value that is not an array of objects, an entry without
// a text `id`) and whatever reading or decoding a list throws; the document is then incomplete.
json::object& update_auth_response_with_epg(json::object& auth_response, const EpgWindow& window,
                                            const ProgrammeListReader& read_lists);

}  // namespace zelk::routers::live::box_channel_list
