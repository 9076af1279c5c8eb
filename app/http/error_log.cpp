/*
 * Thins out the error lines of failing handlers through one mutex-guarded table keyed by the
 * escaped message. A logged failure either becomes a line or raises its kind's counter; the
 * periodic flush turns counters into summary lines and forgets quiet kinds. Both compare whole
 * seconds of the steady clock, so changes of the wall clock do not disturb them.
 */
#include "app/http/error_log.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "app/text/text.h"

namespace zelk::http {
namespace {

constexpr int kLinesPerSecond = 5;
constexpr std::size_t kMaxKinds = 64;

struct Kind {
  std::int64_t written_at = -1;  // second of the last line written
  std::size_t left_out = 0;
};

// The mutex guards every other field; take_line() relies on its caller holding it. The last two
// fields are the allowance that all kinds share.
struct ErrorLog {
  std::mutex mutex;
  std::unordered_map<std::string, Kind> kinds;
  std::int64_t second = 0;
  int lines_this_second = 0;
};

ErrorLog& error_log() {
  static ErrorLog log;
  return log;
}

std::int64_t steady_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes one line from the second's allowance; false when it is spent.
bool take_line(ErrorLog& log, std::int64_t now) {
  if (now != log.second) {
    log.second = now;
    log.lines_this_second = 0;
  }
  if (log.lines_this_second >= kLinesPerSecond) return false;
  ++log.lines_this_second;
  return true;
}

void write_left_out(const std::string& what, std::size_t count) {
  spdlog::error("Exception repeated {} more times: {}", count, what);
}

}  // namespace

void log_handler_exception(std::string_view method, std::string_view path, std::string_view what) {
  ErrorLog& log = error_log();
  const std::int64_t now = steady_second();
  const std::string escaped = text::escape_for_log(what);
  std::lock_guard lock(log.mutex);
  auto found = log.kinds.find(escaped);
  if (found == log.kinds.end()) {
    if (log.kinds.size() >= kMaxKinds) {
      // Too many kinds at once: count them all under one.
      found = log.kinds.try_emplace("(other failures)").first;
      // Since the entry for the overflow comes on top of the limit, the table holds at most 65
      // kinds.
      ++found->second.left_out;
      return;
    }
    found = log.kinds.try_emplace(escaped).first;
  }
  Kind& kind = found->second;
  // The order matters: a kind already written in this second must not spend the shared allowance.
  // With five lines a second, a sixth distinct message is only counted.
  if (kind.written_at == now || !take_line(log, now)) {
    ++kind.left_out;
    return;
  }
  if (kind.left_out > 0) {
    write_left_out(found->first, kind.left_out);
    kind.left_out = 0;
  }
  kind.written_at = now;
  spdlog::error("Exception in {} {}: {}", method, text::escape_for_log(path), escaped);
}

void flush_handler_exception_counts() {
  ErrorLog& log = error_log();
  const std::int64_t now = steady_second();
  std::lock_guard lock(log.mutex);
  for (auto it = log.kinds.begin(); it != log.kinds.end();) {
    Kind& kind = it->second;
    if (kind.left_out > 0 && kind.written_at != now) {
      write_left_out(it->first, kind.left_out);
      kind.left_out = 0;
      // Counts as a written line: the kind stays silent for the rest of this second and is kept
      // for more than ten further seconds.
      kind.written_at = now;
    }
    // A kind quiet for a while is forgotten, so the table holds only current failures.
    if (kind.left_out == 0 && now - kind.written_at > 10) {
      it = log.kinds.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zelk::http
