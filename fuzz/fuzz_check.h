// What the fuzz targets share: a check that ends the run (libFuzzer then keeps
// the input), and the conversions that the checks compare with.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/json/json.h"
#include "app/text/text.h"

// Stops the fuzzer with the failed condition when an expectation does not hold.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace zelk::fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether v holds a non-finite double (Python's writer refuses those, with
// allow_nan=False).
inline bool holds_non_finite(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const json::value& e : v.get_array()) {
      if (holds_non_finite(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& member : v.get_object()) {
      if (holds_non_finite(member.value())) return true;
    }
  }
  return false;
}

}  // namespace zelk::fuzz
