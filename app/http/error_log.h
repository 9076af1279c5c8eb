// The framework's own error line for a handler that failed ("Exception in GET /guide: ..."). During
// an outage every request fails the same way, so the line is rate-limited: the first failure of each
// kind (its message) is written, later ones of that kind within a second only counted, and the count
// is written once the second is over. At most a few lines a second come out in all.
#pragma once

#include <string_view>

namespace zelk::http {

void log_handler_exception(std::string_view method, std::string_view path, std::string_view what);

// Writes the counts of the failures that were left out; the server calls it about once a second.
void flush_handler_exception_counts();

}  // namespace zelk::http
