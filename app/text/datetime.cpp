/*
 * Converts between naive calendar values, their text forms and epoch seconds. The arithmetic goes
 * through civil seconds, the count since 1970 of a wall-clock value read as if it were UTC;
 * days_from_civil and civil_from_days handle the calendar, and localtime_r supplies the local
 * zone. Both parsers collect the fields first and leave the final judgement to validate. Clock
 * feeds the current time into the same conversions, from the system or from a fixed value.
 */
#include "app/text/datetime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zelk::text {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table directly, so callers must have checked that it lies in 1..12.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years, keeping yoe in
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of days_from_civil. Day 0 becomes 719468, giving era 4, doe 135080, yoe 369, doy 306 and
// mp 10, hence 1 January; the added (m <= 2) turns 1969 back into 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The correction terms take the leap days out of doe, so that the division by 365 does not reach
  // the next year too early.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {era * 400 + yoe + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // C++ division truncates towards zero, so a negative inexact quotient needs one less: -1 / 86400
  // is 0, but the floor is -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds since 1970-01-01 00:00:00 of a civil value read as UTC, microseconds dropped.
std::int64_t civil_seconds(const NaiveDateTime& t) {
  return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
             kSecondsPerDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

NaiveDateTime from_civil_seconds(std::int64_t seconds, int microsecond) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // The floored day keeps the rest in 0..86399 before 1970 too: second -1 is day -1 with rest
  // 86399, or 23:59:59.
  const std::int64_t rest = seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  // Checked while the year is still 64 bits wide, before it is narrowed to int.
  if (date.year < 1 || date.year > 9999) throw DateTimeError("date value out of range");
  NaiveDateTime t;
  t.year = static_cast<int>(date.year);
  t.month = static_cast<int>(date.month);
  t.day = static_cast<int>(date.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  t.microsecond = microsecond;
  return t;
}

// Civil seconds of the local wall-clock time at epoch second u (the "local(u)" of CPython).
std::int64_t local_civil_seconds(std::int64_t u) {
  const auto when = static_cast<std::time_t>(u);
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) throw DateTimeError("timestamp out of range for platform localtime()");
  NaiveDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // tm_sec may be 60 on a leap second, which a NaiveDateTime does not allow.
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  return civil_seconds(t);
}

void validate(const NaiveDateTime& t) {
  if (t.year < 1 || t.year > 9999) throw DateTimeError("year " + std::to_string(t.year) + " is out of range");
  // The month has to be checked before the day, because days_in_month uses it as an index.
  if (t.month < 1 || t.month > 12) throw DateTimeError("month must be in 1..12");
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) throw DateTimeError("day is out of range for month");
  if (t.hour < 0 || t.hour > 23) throw DateTimeError("hour must be in 0..23");
  if (t.minute < 0 || t.minute > 59) throw DateTimeError("minute must be in 0..59");
  if (t.second < 0 || t.second > 59) throw DateTimeError("second must be in 0..59");
  if (t.microsecond < 0 || t.microsecond > 999999) throw DateTimeError("microsecond must be in 0..999999");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the white-space character at s[i] as Python's str.isspace() sees it, 0 when none.
std::size_t space_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  // Smaller bytes are ASCII or UTF-8 continuation bytes, neither of which can start a multi-byte
  // white-space character.
  if (c < 0xC2) return 0;
  // The non-ASCII white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
  // U+205F, U+3000.
  const auto at = [&](std::size_t k) {
    // Past the end this yields 0, so a sequence cut short matches none of the patterns below.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Reader over the text for the strptime form; every failure is the same ValueError text in Python.
class StrptimeReader {
 public:
  explicit StrptimeReader(std::string_view text) : s_(text) {}

  // One or two digits whose value lies in [lo, hi]; with allow_space_pad, also " d" (d from 1 to 9).
  int field(int lo, int hi, bool allow_space_pad = false) {
    // " 5" is read as 5. " 12" and " 05" do not qualify, and then fail below because the space is
    // no digit.
    if (allow_space_pad && pos_ + 1 < s_.size() && s_[pos_] == ' ' && is_digit(s_[pos_ + 1]) &&
        s_[pos_ + 1] != '0' && (pos_ + 2 >= s_.size() || !is_digit(s_[pos_ + 2]))) {
      pos_ += 2;
      return s_[pos_ - 1] - '0';
    }
    std::size_t n = 0;
    int v = 0;
    // Up to three digits are counted, so that an overlong run shows up as n > 2 while v stays
    // small.
    while (pos_ + n < s_.size() && is_digit(s_[pos_ + n]) && n < 3) {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
    }
    // A following digit can never match the separator after a field, so the run is the field.
    if (n == 0 || n > 2 || v < lo || v > hi) fail();
    pos_ += n;
    return v;
  }

  int year() {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      // Exactly four digits are required; "0000" passes here and is refused later by validate.
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) fail();
      v = v * 10 + (s_[pos_++] - '0');
    }
    return v;
  }

  void literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) fail();
    ++pos_;
  }

  void spaces() {
    // At least one white-space character is required, and the loop takes the whole run, whatever
    // its mix or byte lengths.
    std::size_t n = pos_ < s_.size() ? space_length(s_, pos_) : 0;
    if (n == 0) fail();
    while (n != 0) {
      pos_ += n;
      n = pos_ < s_.size() ? space_length(s_, pos_) : 0;
    }
  }

  void end() {
    if (pos_ != s_.size()) throw DateTimeError("unconverted data remains: " + std::string(s_.substr(pos_)));
  }

 private:
  [[noreturn]] void fail() const {
    throw DateTimeError("time data '" + std::string(s_) + "' does not match format '%Y-%m-%d %H:%M:%S'");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Exactly n digits at s[pos], advancing pos; -1 when they are not there.
int fixed_digits(std::string_view s, std::size_t& pos, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    // On failure pos may already have moved past some digits, so callers give up rather than try
    // again from it.
    if (pos >= s.size() || !is_digit(s[pos])) return -1;
    v = v * 10 + (s[pos++] - '0');
  }
  return v;
}

}  // namespace

NaiveDateTime parse_strptime_form(std::string_view text) {
  StrptimeReader r(text);
  NaiveDateTime t;
  t.year = r.year();
  r.literal('-');
  t.month = r.field(1, 12);
  r.literal('-');
  // The day is limited to 31 whatever the month; validate catches dates such as 30 February
  // afterwards.
  t.day = r.field(1, 31, /*allow_space_pad=*/true);
  r.spaces();
  t.hour = r.field(0, 23);
  r.literal(':');
  t.minute = r.field(0, 59);
  r.literal(':');
  // 60 and 61 fit the strptime format, so they pass here and are refused by validate with its own
  // message about seconds.
  t.second = r.field(0, 61);
  r.end();
  // Runs after end(), so trailing text is reported before an impossible date.
  validate(t);
  return t;
}

NaiveDateTime parse_record_form(std::string_view text) {
  const auto fail = [&]() -> NaiveDateTime {
    throw DateTimeError("invalid date-time '" + std::string(text) + "'");
  };
  std::size_t pos = 0;
  NaiveDateTime t;
  t.year = fixed_digits(text, pos, 4);
  // The tests run left to right, so text[pos++] is read only once pos is known to be inside the
  // text.
  if (t.year < 0 || pos >= text.size() || text[pos++] != '-') return fail();
  t.month = fixed_digits(text, pos, 2);
  if (t.month < 0 || pos >= text.size() || text[pos++] != '-') return fail();
  t.day = fixed_digits(text, pos, 2);
  if (t.day < 0 || pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return fail();
  ++pos;
  t.hour = fixed_digits(text, pos, 2);
  if (t.hour < 0 || pos >= text.size() || text[pos++] != ':') return fail();
  t.minute = fixed_digits(text, pos, 2);
  if (t.minute < 0) return fail();
  // Seconds are optional, and a fraction is accepted only after them: "2024-05-01T10:30" is
  // complete at this point.
  if (pos < text.size()) {
    if (text[pos++] != ':') return fail();
    t.second = fixed_digits(text, pos, 2);
    if (t.second < 0) return fail();
    if (pos < text.size()) {
      if (text[pos++] != '.') return fail();
      int digits = 0;
      int us = 0;
      // Stopping at seven digits lets the check below refuse an overlong fraction, and keeps us
      // far from overflowing.
      while (pos < text.size() && is_digit(text[pos]) && digits < 7) {
        us = us * 10 + (text[pos++] - '0');
        ++digits;
      }
      if (digits == 0 || digits > 6 || pos != text.size()) return fail();
      // Scales the fraction to microseconds: ".5" gives us = 5, multiplied by ten five times to
      // 500000.
      for (int k = digits; k < 6; ++k) us *= 10;
      t.microsecond = us;
    }
  }
  try {
    validate(t);
  } catch (const DateTimeError& e) {
    throw DateTimeError("invalid date-time '" + std::string(text) + "': " + e.what());
  }
  return t;
}

std::string format_datetime(const NaiveDateTime& t) {
  char buf[64];
  // Microseconds are left out, and the year is padded to four digits.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

NaiveDateTime add_seconds(const NaiveDateTime& t, std::int64_t seconds) {
  // Beyond about 3e11 seconds every result is out of range; refuse before the sum can overflow.
  constexpr std::int64_t kSpan = 400'000'000'000;
  if (seconds > kSpan || seconds < -kSpan) throw DateTimeError("date value out of range");
  // Only whole seconds are added, so the microsecond carries over unchanged while minutes, days
  // and years roll over through the civil count.
  return from_civil_seconds(civil_seconds(t) + seconds, t.microsecond);
}

std::int64_t local_to_epoch(const NaiveDateTime& t) {
  // Solve local(u) == wall for u as CPython's datetime.timestamp() does: on an ambiguous time the
  // earlier solution, in a gap the later of the two candidates (fold = 0).
  constexpr std::int64_t kMaxFoldSeconds = kSecondsPerDay;
  const std::int64_t wall = civil_seconds(t);
  const auto solve = [&]() -> std::int64_t {
    // The offset is sampled as though the wall time were an epoch, which gives the first candidate
    // u1.
    const std::int64_t a = local_civil_seconds(wall) - wall;
    const std::int64_t u1 = wall - a;
    const std::int64_t t1 = local_civil_seconds(u1);
    std::int64_t b;
    if (t1 == wall) {
      // Looks a day back for an earlier offset. When clocks go back from +2h to +1h, a repeated
      // 02:30 gives a = 3600 and b = 7200, so u2 is an hour before u1 and is returned as the
      // earlier solution.
      const std::int64_t earlier = u1 - kMaxFoldSeconds;
      b = local_civil_seconds(earlier) - earlier;
      if (a == b) return u1;
    } else {
      // The first candidate missed, so the offset in force at u1 is tried instead.
      b = t1 - u1;
    }
    const std::int64_t u2 = wall - b;
    if (local_civil_seconds(u2) == wall) return u2;
    if (t1 == wall) return u1;
    // Neither candidate matches inside a gap. When clocks jump from +1h to +2h, 02:30 gives u1 =
    // 00:30 and u2 = 01:30 UTC; the later one is returned.
    return u1 > u2 ? u1 : u2;
  };
  const std::int64_t u = solve();
  // Python adds the fraction as a float and the caller truncates towards zero.
  return u + (t.microsecond > 0 && u < 0 ? 1 : 0);
}

NaiveDateTime epoch_to_local(std::int64_t epoch_seconds) {
  // Years 1 to 9999 lie well inside this span; outside it localtime_r could overflow tm_year.
  constexpr std::int64_t kSpan = 300'000'000'000;
  if (epoch_seconds > kSpan || epoch_seconds < -kSpan) throw DateTimeError("year is out of range");
  const std::int64_t local = local_civil_seconds(epoch_seconds);
  // The local reading is already civil seconds, so the shared conversion splits it into fields and
  // applies the exact year check.
  return from_civil_seconds(local, 0);
}

NaiveDateTime epoch_to_utc(std::int64_t epoch_seconds) {
  constexpr std::int64_t kSpan = 300'000'000'000;
  if (epoch_seconds > kSpan || epoch_seconds < -kSpan) throw DateTimeError("year is out of range");
  return from_civil_seconds(epoch_seconds, 0);
}

Clock Clock::system() {
  return Clock{[] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }};
}

Clock Clock::fixed(std::int64_t epoch_us) {
  return Clock{[epoch_us] { return epoch_us; }};
}

// The division truncates, which equals the floor for times from 1970 on.
std::int64_t Clock::now_seconds() const { return now_us() / 1'000'000; }

NaiveDateTime Clock::local_now() const {
  const std::int64_t us = now_us();
  // Flooring keeps the microsecond part in 0..999999: -1 microsecond becomes second -1 plus
  // 999999.
  const std::int64_t seconds = floor_div(us, 1'000'000);
  NaiveDateTime t = epoch_to_local(seconds);
  t.microsecond = static_cast<int>(us - seconds * 1'000'000);
  return t;
}

NaiveDateTime Clock::utc_now() const {
  // The clock is read once and split, so the seconds and the microseconds belong to the same
  // instant.
  const std::int64_t us = now_us();
  const std::int64_t seconds = floor_div(us, 1'000'000);
  NaiveDateTime t = epoch_to_utc(seconds);
  t.microsecond = static_cast<int>(us - seconds * 1'000'000);
  return t;
}

}  // namespace zelk::text
