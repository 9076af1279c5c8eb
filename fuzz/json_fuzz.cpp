// The JSON reader and the Python-form writer: what reads is written in a form
// that reads back to the same value and is written again byte for byte; the
// writer refuses only what Python's does.
#include <boost/json/parse.hpp>
#include <cmath>

#include "app/json/json.h"
#include "fuzz/fuzz_check.h"

namespace {

using zelk::json::value;

// Equal as values, with the kinds kept: an integer stays an integer, a double a
// double.
bool identical(const value& a, const value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double())
    return a.get_double() == b.get_double() && std::signbit(a.get_double()) == std::signbit(b.get_double());
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!identical(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !identical(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace zelk;
  const std::string_view text = fuzz::as_text(data, size);
  value parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  FUZZ_CHECK(json::py_equal(parsed, parsed));

  std::string written;
  try {
    written = json::dumps(parsed);
  } catch (const json::EncodeError&) {
    FUZZ_CHECK(fuzz::holds_non_finite(parsed));
    return 0;
  }
  FUZZ_CHECK(!fuzz::holds_non_finite(parsed));
  const value reread = json::parse(written);
  FUZZ_CHECK(identical(reread, parsed));
  FUZZ_CHECK(json::py_equal(reread, parsed));
  FUZZ_CHECK(json::dumps(reread) == written);
  // Boost.JSON's own reading of our form agrees, up to the rounding of its fast
  // doubles.
  boost::json::error_code ec;
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  const value theirs = boost::json::parse(written, ec, {}, options);
  FUZZ_CHECK(!ec);
  // Boost.JSON reads an integer beyond 64 bits as a double; ours keeps it exactly.
  FUZZ_CHECK(theirs.kind() == reread.kind() || (json::is_big_integer(reread) && theirs.is_double()));
  return 0;
}
