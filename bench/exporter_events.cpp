// Writes the benchmark's access events for one exporter as LPUSH commands in the Redis protocol, for
// `redis-cli --pipe`, stamped in the minute before now (or before the given epoch second).
// Usage: exporter_events portal|live|vod LIST [NOW]
#include <cstdio>
#include <ctime>
#include <string>

#include "bench/exporter_sessions.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s portal|live|vod LIST [NOW]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::string list = argv[2];
  const std::int64_t now = argc > 3 ? std::stoll(argv[3]) : static_cast<std::int64_t>(std::time(nullptr));
  const auto events = zelk::bench::session_events(kind == "portal" ? zelk::bench::EventKind::kPortal
                                                  : kind == "vod"  ? zelk::bench::EventKind::kVod
                                                                   : zelk::bench::EventKind::kLive,
                                                  now);
  std::string out;
  for (const std::string& event : events) {
    out += "*3\r\n$5\r\nLPUSH\r\n$" + std::to_string(list.size()) + "\r\n" + list + "\r\n$" +
           std::to_string(event.size()) + "\r\n" + event + "\r\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
