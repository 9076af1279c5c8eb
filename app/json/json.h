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
// integers that fit stay int64/uint64, larger integers are kept as big integers (below). Duplicate
// keys keep the last value at the first position.
value parse(std::string_view text);

// Integers beyond 64 bits. Boost.JSON has no kind for them, so one is held as a string value whose
// bytes are kBigIntegerMark followed by its decimal text as read ("-123..."). The mark can never
// start a text that was read or built from valid UTF-8, so no text is taken for a number; every
// helper below treats such a value as the integer, as Python treats an int. Code that asks a value
// for its kind must use is_text / is_number here, never value::is_string() alone.
inline constexpr char kBigIntegerMark = '\xFF';

// A big integer made from its decimal text; throws ParseError when `decimal` is no JSON integer.
value big_integer(std::string_view decimal);
bool is_big_integer(const value& v);
// The decimal text of a big integer ("99999999999999999999"); v must be one.
std::string_view big_integer_text(const value& v);

// A JSON text (a string value that is no big integer).
bool is_text(const value& v);
// A number of any kind: int64, uint64, double or big integer. Booleans are not numbers.
bool is_number(const value& v);
// An integer of any kind: int64, uint64 or big integer.
bool is_integer(const value& v);
// The decimal text of an integer of any kind; v must be one.
std::string integer_text(const value& v);
// The number as a double, as Python's float() gives it (correctly rounded); throws TypeError
// for a value that is no number and std::overflow_error for an integer beyond the double range.
double to_double(const value& v);

// Python's type name of a value: "int", "float", "str", "bool", "NoneType", "list" or "dict".
const char* py_type_name(const value& v);

// A key for hashing numbers by value: two numbers have the same key exactly when Python finds them
// equal (7, 7.0 and 7 written as a big integer alike), NaN apart. Integral values give their exact
// decimal digits ("100000000000000000000" for 1e20), others their repr, "nan", "inf" or "-inf".
void append_number_key(std::string& out, const value& number);

// Writes v in the compact Python form: members in order, raw UTF-8, lower-case \u00xx escapes for
// other control characters, doubles as Python's repr (always with a fraction or an exponent).
std::string dumps(const value& v);
void dump_to(std::string& out, const value& v);
// The same, with NaN and the infinities written as Python's json.dumps writes them by default
// ("NaN", "Infinity", "-Infinity"): for keys and messages about any value read, never for an answer.
std::string dumps_allow_nan(const value& v);

// Writes one double as Python's repr ("1.0", "1e+16", "5e-324"); throws EncodeError for NaN/inf.
void write_double(std::string& out, double d);

// Python's truth value: false, 0, 0.0, null, "", [] and {} are false (a big integer is never 0).
bool py_truthy(const value& v);

// Python's ==: numbers compare exactly by value across int64, uint64, double and big integers
// (10**20 == 1e20, 10**20 + 1 != 1e20); booleans are not numbers.
bool py_equal(const value& a, const value& b);

// Python's < for the values a sort may meet: two numbers by value, two texts by code point.
// Any other pair throws TypeError.
bool py_less(const value& a, const value& b);

// Member lookup that never inserts; nullptr when v is no object or has no such member.
const value* find(const value& v, std::string_view key);

}  // namespace zelk::json
