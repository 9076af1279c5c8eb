// Civil date-times without zone, as the stores write them ("%Y-%m-%d %H:%M:%S"), and their
// conversion to and from epoch seconds in the process's local time zone.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::text {

struct DateTimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A date-time without zone; compares as the civil value (year first, microseconds last).
struct NaiveDateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  auto operator<=>(const NaiveDateTime&) const = default;
};

// Python's datetime.strptime(text, "%Y-%m-%d %H:%M:%S"): %Y four digits, the other fields one or two
// digits (a day may be " 5"), the space matching one or more white-space characters, the whole text
// consumed, the calendar validated. Throws DateTimeError.
NaiveDateTime parse_strptime_form(std::string_view text);

// The stored programme form: YYYY-MM-DD, 'T' or ' ', HH:MM, optional :SS and .f{1,6}. No zone.
// Throws DateTimeError.
NaiveDateTime parse_record_form(std::string_view text);

// "%Y-%m-%d %H:%M:%S", zero-padded (the year to four digits).
std::string format_datetime(const NaiveDateTime& t);

// The naive value plus a number of seconds (may be negative), on the civil calendar.
NaiveDateTime add_seconds(const NaiveDateTime& t, std::int64_t seconds);

// The naive value taken as local time, as Python's datetime.timestamp() does it (fold=0 on an
// ambiguous time), truncated to whole seconds towards zero.
std::int64_t local_to_epoch(const NaiveDateTime& t);

// Epoch seconds as local and as UTC civil time; DateTimeError outside the years 1 to 9999.
NaiveDateTime epoch_to_local(std::int64_t epoch_seconds);
NaiveDateTime epoch_to_utc(std::int64_t epoch_seconds);

// The time source of the API: the real clock in production, a fixed one in tests.
struct Clock {
  // Microseconds since the Unix epoch.
  std::function<std::int64_t()> now_us;

  static Clock system();
  static Clock fixed(std::int64_t epoch_us);

  std::int64_t now_seconds() const;  // whole seconds, truncated
  NaiveDateTime local_now() const;   // with microseconds
  NaiveDateTime utc_now() const;     // with microseconds
};

}  // namespace zelk::text
