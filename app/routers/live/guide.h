// The programme guide route's selection of stored programme entries, without a server.
#pragma once

#include <optional>

#include "app/http/http.h"
#include "app/json/json.h"
#include "app/text/datetime.h"

namespace zelk::routers::live::guide {

struct GuideQuery {
  bool now = false;                  // the query has the key `now`, whatever its value
  std::optional<http::LaxInt> start;  // epoch seconds
  std::optional<http::LaxInt> stop;   // epoch seconds
};

// The answer for a decoded programme list, by the first mode whose condition holds:
// - now and next (`now`): each entry running strictly at `current_utc` (its texts read as UTC), and
//   the entry after each taken one;
// - window (`start` and `stop`): entries starting strictly inside it or running across its start,
//   the bounds taken as local time;
// - from a start (`start` alone): entries starting strictly after it or running across it;
// - whole list (otherwise): `stored` unchanged, whatever JSON value it is.
// Every entry is examined, in stored order. Throws json::TypeError for a value that is not a list of
// objects with `start` and `stop` texts, text::DateTimeError for a text not in "%Y-%m-%d %H:%M:%S"
// or a bound outside the years 1 to 9999.
json::value select_entries(const json::value& stored, const GuideQuery& query,
                           const text::NaiveDateTime& current_utc);

}  // namespace zelk::routers::live::guide
