// What the fuzz targets share: a check that ends the run (libFuzzer then keeps
// the input), and the conversions that the checks compare with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

inline std::string_view as_text(const unsigned char *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

}  // namespace zelk::fuzz
