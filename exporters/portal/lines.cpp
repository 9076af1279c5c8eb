/*
 * Sends escaped diagnostic lines to standard output through one printer shared by the whole
 * process.
 */
#include "exporters/portal/lines.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "app/text/text.h"

namespace zelk::exporters {

namespace {

class StdoutLines final : public LinePrinter {
 protected:
  void write_line(std::string_view text) override {
    // The line feed is joined to the text first, so a single fwrite under the lock carries the
    // whole line.
    std::string whole(text);
    whole += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

void LinePrinter::line(std::string_view text) { write_line(text::escape_for_log(text)); }

LinePrinter& stdout_lines() {
  static StdoutLines lines;
  return lines;
}

}  // namespace zelk::exporters
