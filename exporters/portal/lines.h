// Plain diagnostic lines on standard output, one whole line per write, flushed at once, safe from
// several threads.
#pragma once

#include <string_view>

namespace zelk::exporters {

class LinePrinter {
 public:
  virtual ~LinePrinter() = default;
  // Writes one line with its control characters escaped: a value inside it can never end the line
  // and forge another.
  void line(std::string_view text);

 protected:
  virtual void write_line(std::string_view escaped) = 0;
};

// Standard output.
LinePrinter& stdout_lines();

}  // namespace zelk::exporters
