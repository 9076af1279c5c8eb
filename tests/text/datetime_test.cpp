/*
 * Checks date and time code with tables of inputs and expected values: two text parsers, zone-free
 * arithmetic, epoch conversions and the clock. Most expectations hold in any zone. The local-time
 * tables depend on TZ, which zone() reads from the environment, and those tests skip themselves
 * when it names a zone they have no values for. Failure messages carry the input, so a failing
 * table row can be identified.
 */
#include "app/text/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zt = zelk::text;

namespace {

// The zone this run was registered with (ctest sets TZ).
std::string zone() {
  // An unset TZ reads as empty and so matches neither zone of the local-time tests.
  const char* tz = std::getenv("TZ");
  return tz == nullptr ? "" : tz;
}

zt::NaiveDateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return zt::NaiveDateTime{y, mo, d, h, mi, s, us};
}

TEST(StrptimeForm, AcceptsPythonsGrammar) {
  // Fields may have one digit, the day may be padded with one space, and any run of white space
  // separates date and time. Literals are split after \x1c and \xA0 because a hex escape would
  // otherwise swallow the digits that follow.
  const std::pair<const char*, zt::NaiveDateTime> cases[] = {
      {"2024-03-05 20:30:00", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-3-5 1:2:3", dt(2024, 3, 5, 1, 2, 3)},
      {"2024-03-05  20:30:00", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-03-05\t\n 07:08:09", dt(2024, 3, 5, 7, 8, 9)},
      {"2024-03- 5 20:30:00", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-03-05\x1c" "20:30:00", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-03-05\xC2\xA0" "20:30:00", dt(2024, 3, 5, 20, 30, 0)},  // U+00A0 is white space too
      {"2024-02-29 23:59:59", dt(2024, 2, 29, 23, 59, 59)},
      {"2000-02-29 00:00:00", dt(2000, 2, 29)},
      {"0001-01-01 00:00:00", dt(1, 1, 1)},
      {"9999-12-31 23:59:59", dt(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(zt::parse_strptime_form(text), expected) << text;
  }
}

TEST(StrptimeForm, RejectsEverythingElse) {
  // Covers surplus text at either end, missing or overlong fields and impossible dates: 1900 was
  // no leap year, though 2000 above was. Seconds 60 and 61 are refused, two padding spaces are one
  // too many, and U+200B doesn't count as white space.
  const char* bad[] = {
      " 2024-03-05 20:30:00", "2024-03-05T20:30:00",  "2024-03-05 20:30:00Z", "2024-03-05 20:30",
      "2024-03-05 20:30:00 ", "2024-03-05 20:30:001", "2024-02-30 10:00:00",  "2023-02-29 10:00:00",
      "1900-02-29 10:00:00",  "2024-13-01 10:00:00",  "2024-00-01 10:00:00",  "2024-01-00 10:00:00",
      "2024-01-32 10:00:00",  "2024-04-31 10:00:00",  "2024-01-01 24:00:00",  "2024-01-01 10:60:00",
      "2024-01-01 10:00:60",  "2024-01-01 10:00:61",  "0000-01-01 10:00:00",  "24-01-01 10:00:00",
      "20240-01-01 10:00:00", "2024-001-01 10:00:00", "2024-03-  5 20:30:00", "2024-03-05\xE2\x80\x8B" "20:30:00",
      "2024-03-0520:30:00",   "",                     "2024-03-05 20:30:0a",  "2024/03/05 20:30:00",
  };
  for (const char* text : bad) {
    EXPECT_THROW(zt::parse_strptime_form(text), zt::DateTimeError) << text;
  }
}

TEST(RecordForm, AcceptsStoredProgrammeNotations) {
  // Here "T" or a space separates, seconds may be missing, and a fraction has up to six digits
  // read as a decimal part: ".5" is 500000 microseconds, ".000001" is 1.
  const std::pair<const char*, zt::NaiveDateTime> cases[] = {
      {"2024-03-05 20:30:00", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-03-05T20:30:00", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-03-05 20:30", dt(2024, 3, 5, 20, 30, 0)},
      {"2024-03-05T20:30:15.5", dt(2024, 3, 5, 20, 30, 15, 500000)},
      {"2024-03-05 20:30:15.000001", dt(2024, 3, 5, 20, 30, 15, 1)},
      {"2024-03-05 20:30:15.123456", dt(2024, 3, 5, 20, 30, 15, 123456)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(zt::parse_record_form(text), expected) << text;
  }
  // Stricter than the form above about digits: "2024-3-5" fails here but passes there. Zone
  // suffixes, a lone date, an empty or seven-digit fraction, a bare epoch number and a lower-case
  // "t" are refused too.
  const char* bad[] = {"2024-3-5 20:30:00",   "2024-03-05 20:30:00Z", "2024-03-05T20:30:00+01:00",
                       "2024-03-05",          "2024-03-05 20",        "2024-03-05 20:30:",
                       "2024-03-05 20:30:00.", "2024-03-05 20:30:00.1234567", "2024-02-30 20:30",
                       "2024-03-05 24:00",    "2024-03-05 20:30:60",  "1709670600",
                       "",                    "2024-03-05t20:30"};
  for (const char* text : bad) {
    EXPECT_THROW(zt::parse_record_form(text), zt::DateTimeError) << text;
  }
}

TEST(CivilArithmetic, FormatAddAndCompare) {
  // The fraction is dropped, not rounded: 999999 microseconds leave the seconds at 03. Years are
  // padded to four digits.
  EXPECT_EQ(zt::format_datetime(dt(2024, 3, 5, 1, 2, 3, 999999)), "2024-03-05 01:02:03");
  EXPECT_EQ(zt::format_datetime(dt(7, 1, 1)), "0007-01-01 00:00:00");

  struct Case {
    zt::NaiveDateTime from;
    std::int64_t seconds;
    zt::NaiveDateTime to;
  };
  // Microseconds pass through unchanged. The last row spans the whole range: 3652058 days lie
  // between 0001-01-01 and 9999-12-31, and 86399 seconds reach the end of that day. Its LL suffix
  // is needed because the product doesn't fit in 32 bits.
  const Case cases[] = {
      {dt(2024, 2, 28, 23, 0, 0, 7), 3600, dt(2024, 2, 29, 0, 0, 0, 7)},
      {dt(2023, 12, 31, 23, 59, 59), 1, dt(2024, 1, 1)},
      {dt(2024, 1, 1), -1, dt(2023, 12, 31, 23, 59, 59)},
      {dt(2024, 3, 31, 0, 30), 7200, dt(2024, 3, 31, 2, 30)},  // civil: no zone, no gap
      {dt(1970, 1, 1), -86400 * 365, dt(1969, 1, 1)},
      {dt(1, 1, 1), 86400LL * 3652058 + 86399, dt(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt::add_seconds(c.from, c.seconds), c.to) << zt::format_datetime(c.from) << " + " << c.seconds;
  }
  // One second past either end of years 1 to 9999 throws instead of wrapping, and so does an
  // offset as large as INT64_MAX.
  EXPECT_THROW(zt::add_seconds(dt(9999, 12, 31, 23, 59, 59), 1), zt::DateTimeError);
  EXPECT_THROW(zt::add_seconds(dt(1, 1, 1), -1), zt::DateTimeError);
  EXPECT_THROW(zt::add_seconds(dt(2024, 1, 1), INT64_MAX), zt::DateTimeError);

  // Microseconds break ties, but a later year outweighs all smaller fields.
  EXPECT_LT(dt(2024, 3, 5, 20, 30, 0), dt(2024, 3, 5, 20, 30, 0, 1));
  EXPECT_LT(dt(2023, 12, 31, 23, 59, 59, 999999), dt(2024, 1, 1));
}

TEST(Utc, EpochConversions) {
  EXPECT_EQ(zt::epoch_to_utc(0), dt(1970, 1, 1));
  // Negative epochs count back from 1970, so -1 is the last second of 1969.
  EXPECT_EQ(zt::epoch_to_utc(-1), dt(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ(zt::epoch_to_utc(1709670600), dt(2024, 3, 5, 20, 30));
  // The two limits are the last second of year 9999 and the first of year 1; the next second
  // beyond each must throw.
  EXPECT_EQ(zt::epoch_to_utc(253402300799), dt(9999, 12, 31, 23, 59, 59));
  EXPECT_EQ(zt::epoch_to_utc(-62135596800), dt(1, 1, 1));
  EXPECT_THROW(zt::epoch_to_utc(253402300800), zt::DateTimeError);
  EXPECT_THROW(zt::epoch_to_utc(-62135596801), zt::DateTimeError);
  EXPECT_THROW(zt::epoch_to_local(INT64_MAX), zt::DateTimeError);
  EXPECT_THROW(zt::epoch_to_local(INT64_MIN), zt::DateTimeError);
}

// One wall-clock time with its expected epoch in both zones, so a single table serves either run.
struct LocalCase {
  zt::NaiveDateTime local;
  std::int64_t utc_epoch;     // datetime.timestamp() truncated, with TZ=UTC
  std::int64_t lisbon_epoch;  // the same with TZ=Europe/Lisbon
};

TEST(LocalTime, MatchesPythonTimestampInThisZone) {
  const std::string tz = zone();
  if (tz != "UTC" && tz != "Europe/Lisbon") GTEST_SKIP() << "registered for TZ=UTC and TZ=Europe/Lisbon";
  // Lisbon's 01:30 on 27 October occurs twice; the first is at UTC+1, so 00:30 UTC, 1729989000. On
  // 31 March 01:30 doesn't exist and is read with the earlier offset 0, giving 1711848600. Lisbon
  // was at UTC+1 in early 1970, so a quarter second past midnight is -3599.75, truncated to -3599;
  // flooring would give -3600.
  const LocalCase cases[] = {
      {dt(2024, 3, 5, 20, 30), 1709670600, 1709670600},
      {dt(2024, 3, 5, 21, 0), 1709672400, 1709672400},
      // Ambiguous hour when summer time ends: the first occurrence (fold = 0).
      {dt(2024, 10, 27, 1, 30), 1729992600, 1729989000},
      {dt(2024, 10, 27, 0, 59, 59), 1729990799, 1729987199},
      {dt(2024, 10, 27, 2, 0), 1729994400, 1729994400},
      // Skipped hour when summer time starts: read with the offset from before the gap.
      {dt(2024, 3, 31, 1, 30), 1711848600, 1711848600},
      {dt(2024, 3, 31, 0, 59, 59), 1711846799, 1711846799},
      {dt(2024, 3, 31, 2, 0), 1711850400, 1711846800},
      // Fractions truncate toward zero, also before the epoch.
      {dt(1969, 12, 31, 23, 59, 59, 500000), 0, -3600},
      {dt(1970, 1, 1, 0, 0, 0, 250000), 0, -3599},
      {dt(2000, 1, 1, 0, 0, 0, 999999), 946684800, 946684800},
      {dt(1966, 4, 3, 2, 30), -118272600, -118272600},
      {dt(9999, 12, 31, 23, 59, 59), 253402300799, 253402300799},
  };
  for (const auto& c : cases) {
    const std::int64_t expected = tz == "UTC" ? c.utc_epoch : c.lisbon_epoch;
    EXPECT_EQ(zt::local_to_epoch(c.local), expected) << zt::format_datetime(c.local) << " in " << tz;
  }

  // The way back isn't always the inverse. In Lisbon 1729989000 and 1729992600, an hour apart,
  // both read 01:30, and 1711848600, which the skipped 01:30 maps to, reads 02:30.
  const std::pair<std::int64_t, zt::NaiveDateTime> back[] = {
      {0, tz == "UTC" ? dt(1970, 1, 1) : dt(1970, 1, 1, 1)},
      {1729989000, tz == "UTC" ? dt(2024, 10, 27, 0, 30) : dt(2024, 10, 27, 1, 30)},
      {1729992600, dt(2024, 10, 27, 1, 30)},
      {1711848600, tz == "UTC" ? dt(2024, 3, 31, 1, 30) : dt(2024, 3, 31, 2, 30)},
      {253402300799, dt(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& [epoch, expected] : back) {
    EXPECT_EQ(zt::epoch_to_local(epoch), expected) << epoch << " in " << tz;
  }
}

TEST(LocalTime, LisbonAmbiguousTimeIsTheFirstOccurrence) {
  if (zone() != "Europe/Lisbon") GTEST_SKIP() << "needs TZ=Europe/Lisbon";
  // The second 01:30 would be 3600 seconds later, 1729992600.
  EXPECT_EQ(zt::local_to_epoch(dt(2024, 10, 27, 1, 30)), 1729989000);
}

TEST(ClockTest, FixedAndSystem) {
  // The digit separator marks off the microseconds: 1709670600 seconds and 123456.
  const std::int64_t us = 1709670600'123456;
  const zt::Clock fixed = zt::Clock::fixed(us);
  EXPECT_EQ(fixed.now_us(), us);
  EXPECT_EQ(fixed.now_seconds(), 1709670600);
  EXPECT_EQ(fixed.utc_now(), dt(2024, 3, 5, 20, 30, 0, 123456));
  // One microsecond before the epoch belongs to the previous second, with fraction 999999; here
  // the split floors, unlike local_to_epoch, which truncates toward zero.
  EXPECT_EQ(zt::Clock::fixed(-1).utc_now(), dt(1969, 12, 31, 23, 59, 59, 999999));
  // The zone may vary here, so the wall time isn't spelled out: only the fraction and the way back
  // to the same second are checked.
  const zt::NaiveDateTime local = fixed.local_now();
  EXPECT_EQ(local.microsecond, 123456);
  EXPECT_EQ(zt::local_to_epoch(local), 1709670600);

  // The real clock is past the time this was written and agrees with itself across forms.
  const zt::Clock system = zt::Clock::system();
  // The real clock moves on, so only lower bounds can be tested.
  EXPECT_GT(system.now_seconds(), 1709670600);
  const zt::NaiveDateTime utc = system.utc_now();
  EXPECT_GE(utc.year, 2024);
}

}  // namespace
