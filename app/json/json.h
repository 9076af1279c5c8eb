// JSON for the API: Boost.JSON values read from the stores with their numbers exact, and written back
// in the compact Python form (json.dumps(v, ensure_ascii=False, allow_nan=False, separators=(",", ":"))).
#pragma once

#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::json {

using boost::json::array;
using boost::json::object;
using boost::json::string;
using boost::json::value;

// Nesting limit of the reader and the writer.
inline constexpr std::size_t kMaxDepth = 1000;

// Invalid JSON text; what() describes where.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value the writer refuses (NaN or an infinity, nesting past kMaxDepth).
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value of the wrong JSON type for an operation (ordering a number against a text, a missing member...).
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads one JSON text (surrounding white space allowed). Doubles are parsed exactly from their lexeme,
// integers that fit stay int64/uint64, larger integers become doubles. Duplicate keys keep the last
// value at the first position.
value parse(std::string_view text);

// Writes v in the compact Python form: members in order, raw UTF-8, lower-case \u00xx escapes for
// other control characters, doubles as Python's repr (always with a fraction or an exponent).
std::string dumps(const value& v);
void dump_to(std::string& out, const value& v);

// Writes one double as Python's repr ("1.0", "1e+16", "5e-324"); throws EncodeError for NaN/inf.
void write_double(std::string& out, double d);

// Python's truth value: false, 0, 0.0, null, "", [] and {} are false.
bool py_truthy(const value& v);

// Python's ==: numbers compare by value across int64, uint64 and double; booleans are not numbers.
bool py_equal(const value& a, const value& b);

// Python's < for the values a sort may meet: two numbers by value, two texts by code point.
// Any other pair throws TypeError.
bool py_less(const value& a, const value& b);

// Member lookup that never inserts; nullptr when v is no object or has no such member.
const value* find(const value& v, std::string_view key);

}  // namespace zelk::json
