// The zone the time-dependent route tests run under (ctest sets TZ), and local texts of instants.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/text/datetime.h"

namespace zelk::testing {

// The fixture's clock: 2024-03-05 21:00:00 UTC.
inline constexpr std::int64_t kNowEpoch = 1709672400;

// Seconds the zone of the test run is ahead of UTC: the tests run under TZ=UTC and TZ=Etc/GMT-1.
inline std::int64_t zone_offset() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string(tz) == "Etc/GMT-1" ? 3600 : 0;
}

// The wall-clock text of an epoch instant in UTC and in the zone of the run.
inline std::string utc_text(std::int64_t epoch) {
  // 2024-03-05 00:00:00 UTC is 1709596800.
  return text::format_datetime(text::add_seconds(text::parse_strptime_form("2024-03-05 00:00:00"),
                                                 epoch - 1709596800));
}
inline std::string local_text(std::int64_t epoch) { return utc_text(epoch + zone_offset()); }

}  // namespace zelk::testing
