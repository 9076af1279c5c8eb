// Plain diagnostic lines on standard output, one whole line per write, flushed at once, safe from
// several threads.
#pragma once

#include <string_view>

namespace zelk::exporters {

class LinePrinter {
 public:
  virtual ~LinePrinter() = default;
  virtual void line(std::string_view text) = 0;
};

// Standard output.
LinePrinter& stdout_lines();

}  // namespace zelk::exporters
