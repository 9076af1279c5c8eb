/*
 * Parses JSON text into Boost.JSON values, writes values back as text, and compares and converts
 * them by Python's rules. An integer too large for 64 bits is held as a string: kBigIntegerMark
 * followed by its decimal digits. A value of string kind may therefore be a number, and code here
 * asks is_big_integer or is_text before it treats one as text. Parsing goes through parse, which
 * drives ValueHandler; the dump functions share write_value; py_equal and py_less share
 * compare_numbers. The functions keep no state between calls.
 */
#include "app/json/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <compare>
#include <cstring>
#include <string>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zelk::json {
namespace {

// Builds the value like Boost.JSON's own parser, but takes every double from its text so that
// it reads back exactly as written (the library's fast conversion is not always correctly rounded).
class ValueHandler {
 public:
  // basic_parser takes its size limits from these constants of the handler type, so they must keep
  // their names.
  static constexpr std::size_t max_object_size = object::max_size();
  static constexpr std::size_t max_array_size = array::max_size();
  static constexpr std::size_t max_key_size = string::max_size();
  static constexpr std::size_t max_string_size = string::max_size();

  // The stack uses temp as its first storage, so the buffer must outlive the handler; parse
  // declares it before the parser for that reason.
  ValueHandler(unsigned char* temp, std::size_t temp_size) : stack_({}, temp, temp_size) {}

  // Valid only after a whole document was parsed without error, when the stack holds exactly one
  // finished value.
  value release() { return stack_.release(); }

  bool on_document_begin(boost::json::error_code&) {
    // Drops whatever a failed earlier pass left behind; the second read in parse depends on it.
    stack_.reset();
    return true;
  }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    // The n values, each under its key, are already on the stack and are folded into one object,
    // so nothing needs doing when the object begins.
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // Parts collect on the stack until on_key arrives with the last one; push_key then joins them.
    stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    // Keeps the earlier pieces of a number that arrives split, because on_double needs the whole
    // lexeme.
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    // The parser has already computed the integer, so collected text is dropped lest it be put in
    // front of a later double.
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    std::string_view text(s.data(), s.size());
    // With earlier pieces collected, s is only the tail of the number, and the full lexeme has to
    // be put together first.
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    // No point and no exponent means the parser fell back to a double because the integer did not
    // fit: 123456789012345678901234 is kept digit for digit, while 1e23 goes on as a double.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      // An integer beyond 64 bits keeps its text.
      const char mark = kBigIntegerMark;
      // The mark goes in as a string part, so that push_string joins it with the digits into one
      // string value.
      stack_.push_chars({&mark, 1});
      stack_.push_string({text.data(), text.size()});
    } else {
      stack_.push_double(exact_double(text, d));
    }
    // Must come last: text may be a view into number_.
    number_.clear();
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // The correctly rounded value of a JSON number lexeme, as Python's float() gives it: beyond the
  // range an infinity, below it a zero of the lexeme's sign.
  static double exact_double(std::string_view text, double fallback) {
    double d = 0;
    // from_chars rounds correctly but leaves d untouched when the value is out of range, so the
    // error alone does not tell overflow from underflow.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size()) return d;
    const bool negative = !text.empty() && text.front() == '-';
    if (ec == std::errc::result_out_of_range) {
      // Decide overflow or underflow by the library's estimate, which is right at this scale.
      const bool huge = std::isinf(fallback) || std::fabs(fallback) > 1.0;
      // For 1e400 the estimate is huge and the result is infinity; for -1e-400 it is near zero and
      // the result is -0.0.
      const double magnitude = huge ? std::numeric_limits<double>::infinity() : 0.0;
      return negative ? -magnitude : magnitude;
    }
    return fallback;
  }

  boost::json::value_stack stack_;
  std::string number_;
};

// Line and column (both from 1) of a byte offset, for error messages.
std::string describe_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1) +
         " (char " + std::to_string(offset) + ")";
}

constexpr char kHex[] = "0123456789abcdef";

// Appends s as a JSON string: quotes, backslash and control characters escaped, the rest raw.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  // Start of the bytes not yet copied. Unescaped stretches are appended in one piece, either when
  // an escape interrupts them or after the loop.
  const char* run = p;
  for (; p != end; ++p) {
    // The unsigned cast keeps UTF-8 bytes from 0x80 up out of the control range; as a signed char
    // they would be negative and get escaped.
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(run, p);
  out.push_back('"');
}

// Recursive writer; depth is the number of containers around v. When it throws, out keeps what was
// already appended. allow_nan changes nothing but the treatment of non-finite doubles, which
// otherwise make write_double throw.
void write_value(std::string& out, const value& v, std::size_t depth, bool allow_nan) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_:
      if (allow_nan && !std::isfinite(v.get_double())) {
        // NaN is tested first, since it fails the comparison with 0 and would come out as
        // -Infinity.
        out.append(std::isnan(v.get_double()) ? "NaN" : v.get_double() > 0 ? "Infinity" : "-Infinity");
      } else {
        write_double(out, v.get_double());
      }
      return;
    case boost::json::kind::string:
      // A big integer goes out as bare digits without its mark or quotes, so it reads back as the
      // same number.
      if (is_big_integer(v)) {
        out.append(big_integer_text(v));
      } else {
        write_string(out, v.get_string());
      }
      return;
    case boost::json::kind::array: {
      // Bounds the recursion with the same limit that parse sets, so the nesting parse accepts can
      // be written again.
      if (depth >= kMaxDepth) throw EncodeError("maximum nesting depth exceeded while encoding JSON");
      out.push_back('[');
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e, depth + 1, allow_nan);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      if (depth >= kMaxDepth) throw EncodeError("maximum nesting depth exceeded while encoding JSON");
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, member.key());
        out.push_back(':');
        write_value(out, member.value(), depth + 1, allow_nan);
      }
      out.push_back('}');
      return;
    }
  }
}

using Int = __int128;

// Expects an int64 or uint64 value. The 128-bit type holds both ranges, so -1 and
// 18446744073709551615 compare correctly without a signedness conversion.
Int small_integer(const value& v) { return v.is_int64() ? Int(v.get_int64()) : Int(v.get_uint64()); }

// Integer against double: compare the integer with the double's integral part, then its fraction.
std::partial_ordering int_vs_double(Int i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  constexpr double kLimit = 1.7014118346046923e38;  // 2^127, beyond every int64/uint64
  // Both range checks, which also catch the infinities, must precede the cast below: converting a
  // double that does not fit the integer type is undefined.
  if (d >= kLimit) return std::partial_ordering::less;
  if (d <= -kLimit) return std::partial_ordering::greater;
  const double whole = std::trunc(d);
  const Int wi = static_cast<Int>(whole);
  if (i != wi) return i < wi ? std::partial_ordering::less : std::partial_ordering::greater;
  // trunc rounds toward zero, so the fraction has the sign of d: 5 against 5.5 leaves 0.5 and is
  // less, -5 against -5.5 leaves -0.5 and is greater.
  const double frac = d - whole;
  if (frac > 0) return std::partial_ordering::less;
  if (frac < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

void append_int128(std::string& out, Int v) {
  if (v < 0) out.push_back('-');
  char buf[48];
  std::size_t n = 0;
  // Digits come out last first and are reversed at the end. They are taken from the negative value
  // itself, because negating the smallest 128-bit integer would overflow. The do loop makes 0
  // produce one digit.
  do {
    const int digit = static_cast<int>(v % 10);
    buf[n++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// The exact decimal digits of an integral finite double.
void append_integral_double(std::string& out, double d) {
  // Below 2^127 the cast is exact, since d has no fraction; the caller must ensure that, and that
  // d is finite.
  if (std::fabs(d) < 1.7014118346046923e38) {
    append_int128(out, static_cast<Int>(d));
    return;
  }
  // d = mantissa * 2^exponent with a 53-bit mantissa: double a base-10^9 number that many times.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(d), &exponent);
  // frexp gives a fraction from 0.5 up to but not including 1, so scaling by 2^53 yields the whole
  // mantissa as an integer. As |d| is at least 2^127 here, the remaining exponent is at least 75
  // and the mantissa is not zero.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  std::vector<std::uint32_t> limbs;  // least significant first
  while (mantissa != 0) {
    limbs.push_back(static_cast<std::uint32_t>(mantissa % 1000000000u));
    mantissa /= 1000000000u;
  }
  for (int i = 0; i < exponent; ++i) {
    std::uint32_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      // A limb is at most 999999999, so x is at most 1999999999 and the carry is 0 or 1.
      const std::uint64_t x = std::uint64_t{limb} * 2 + carry;
      limb = static_cast<std::uint32_t>(x % 1000000000u);
      carry = static_cast<std::uint32_t>(x / 1000000000u);
    }
    if (carry != 0) limbs.push_back(carry);
  }
  if (d < 0) out.push_back('-');
  // The top limb is written without padding and the lower ones with nine digits: limbs 42 and 7,
  // least significant first, give 7000000042.
  out += std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
}

// Order of two decimal integer texts without leading zeros, either signed.
std::strong_ordering compare_decimal(std::string_view a, std::string_view b) {
  const bool a_negative = !a.empty() && a.front() == '-';
  const bool b_negative = !b.empty() && b.front() == '-';
  if (a_negative != b_negative) return a_negative ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_negative) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // Without leading zeros the longer text is the larger magnitude, and texts of equal length sort
  // by value when sorted as characters.
  std::strong_ordering magnitude = a.size() <=> b.size();
  if (magnitude == 0) magnitude = a.compare(b) <=> 0;
  // For two negatives the larger magnitude is the smaller number: -12 has more digits than -5 and
  // so is less.
  if (a_negative) return 0 <=> magnitude;
  return magnitude;
}

// Exact order of a big integer against any number.
std::partial_ordering big_vs_number(std::string_view big, const value& other) {
  if (is_big_integer(other)) return compare_decimal(big, big_integer_text(other));
  const bool negative = big.front() == '-';
  // The sign alone decides here, which relies on big lying outside the 64-bit ranges.
  if (!other.is_double()) return negative ? std::partial_ordering::less : std::partial_ordering::greater;
  const double d = other.get_double();
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // Infinities are settled before append_integral_double, which needs a finite value.
  if (std::isinf(d)) return d > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  const double whole = std::trunc(d);
  std::string digits;
  append_integral_double(digits, whole);
  // Both sides are now exact decimal text: 100000000000000000001 against 1e20 differs in the last
  // digit and is greater, where a conversion to double would call them equal.
  const std::strong_ordering order = compare_decimal(big, digits);
  if (order != 0) return order;
  // Equal integral parts: the double's fraction decides.
  return 0.0 <=> (d - whole);
}

// Exact order of two numbers of any JSON kind, as Python compares int and float (no rounding).
std::partial_ordering compare_numbers(const value& a, const value& b) {
  // Big integers go first, because the branches below read the value as a double or a 64-bit
  // integer and a big integer is a string. Where the operands are swapped, 0 <=> turns the result
  // round again. No integer is converted to double, so 9007199254740993 is greater than
  // 9007199254740992.0.
  if (is_big_integer(a)) return big_vs_number(big_integer_text(a), b);
  if (is_big_integer(b)) return 0 <=> big_vs_number(big_integer_text(b), a);
  if (a.is_double() && b.is_double()) return a.get_double() <=> b.get_double();
  if (a.is_double()) return 0 <=> int_vs_double(small_integer(b), a.get_double());
  if (b.is_double()) return int_vs_double(small_integer(a), b.get_double());
  return small_integer(a) <=> small_integer(b);
}

// Accepts 0 and -12; refuses the empty text, a lone minus, a plus sign and leading zeros such as
// 007. compare_decimal relies on the absence of leading zeros.
bool is_integer_text(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || (s.front() == '0' && s.size() > 1)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Boost.JSON refuses an exponent beyond the int range, which JSON allows and Python reads (an
// infinity, or a zero of the number's sign). The same text, with every such exponent written as
// 999999999 behind zeros: the value is the same, since no mantissa in a text comes near that scale.
std::string with_bounded_exponents(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kBound = "999999999";
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside texts, an 'e' after a digit opens an exponent.
    if ((c != 'e' && c != 'E') || i == 0 || out[i - 1] < '0' || out[i - 1] > '9') continue;
    std::size_t digits = i + 1;
    if (digits < out.size() && (out[digits] == '+' || out[digits] == '-')) ++digits;
    std::size_t end = digits;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    // Leading zeros do not count towards the length: 1e0000000005 has one significant digit and
    // stays. An exponent of zeros alone finds nothing before end and stays too.
    const std::size_t first = out.find_first_not_of('0', digits);
    if (first < end && end - first > kBound.size()) {
      // The sign and the width are kept: in 1e12345678901 the eleven digits become 00999999999.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(digits), out.begin() + static_cast<std::ptrdiff_t>(end), '0');
      out.replace(end - kBound.size(), kBound.size(), kBound);
    }
    // The loop's increment then resumes at the first character after the exponent.
    i = end - 1;
  }
  return out;
}

}  // namespace

value parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  unsigned char temp[4096];
  boost::json::basic_parser<ValueHandler> parser(options, temp, sizeof temp);
  boost::json::error_code ec;
  // The false says that no more input follows, so a text that breaks off midway is an error. n is
  // the number of bytes consumed, which on failure serves as the position reported.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::exponent_overflow) {
    // Read again with the long exponents bounded; the text keeps its length, so positions hold.
    const std::string bounded = with_bounded_exponents(text);
    // A parser that has failed must be reset before it can read again.
    parser.reset();
    ec = {};
    n = parser.write_some(false, bounded.data(), bounded.size(), ec);
  }
  if (ec) {
    throw ParseError("invalid JSON at " + describe_position(text, n) + ": " + ec.message());
  }
  // The parser stops without an error after one complete document and its trailing blanks; for "1
  // 2" it stops at n = 2.
  if (n < text.size()) throw ParseError("extra data at " + describe_position(text, n));
  return parser.handler().release();
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) throw EncodeError("Out of range float values are not JSON compliant");
  // Shortest round-trip digits in the form [-]d[.ddd]e±XX, then laid out as Python's repr.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e_pos = sci.find('e');
  // Shortest round-trip output has at most 17 significant digits, so they fit.
  char digits[20];
  std::size_t n = 0;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exponent = 0;
  // from_chars takes a minus but not a plus, so a plus is skipped and a minus left in.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);

  // Python's repr switches notation at these bounds: 0.0001 and 1000000000000000.0 are written
  // out, 1e-05 and 1e+16 are not.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out.append("0.");
      // 0.0015 has digits 15 and exponent -3, so two zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      // 150 has digits 15 and exponent 2, hence three integer places: one zero is filled in and .0
      // marks it as a float. 123.25 has more digits than places and is split after the third.
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits, as in 1e-05.
  if (magnitude < 10) out.push_back('0');
  char ebuf[8];
  const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, magnitude);
  out.append(ebuf, er.ptr);
}

// Appends to out without clearing it, and throws EncodeError on a NaN or an infinity.
void dump_to(std::string& out, const value& v) { write_value(out, v, 0, false); }

std::string dumps(const value& v) {
  std::string out;
  dump_to(out, v);
  return out;
}

std::string dumps_allow_nan(const value& v) {
  std::string out;
  write_value(out, v, 0, true);
  return out;
}

value big_integer(std::string_view decimal) {
  // Checked before the mark is added, since is_big_integer would take a string with other content
  // for ordinary text.
  if (!is_integer_text(decimal)) throw ParseError("not a JSON integer: " + std::string(decimal));
  string s;
  s.reserve(decimal.size() + 1);
  s.push_back(kBigIntegerMark);
  s.append(decimal);
  return value(std::move(s));
}

bool is_big_integer(const value& v) {
  if (!v.is_string()) return false;
  const std::string_view s = v.get_string();
  // The digits are checked as well as the mark, so a string that merely starts with the mark
  // remains text. The check reads the whole string, so its cost grows with the length.
  return s.size() >= 2 && s.front() == kBigIntegerMark && is_integer_text(s.substr(1));
}

// Call only when is_big_integer(v) holds. The result is a view into v and ends with it or with a
// change to its string.
std::string_view big_integer_text(const value& v) { return std::string_view(v.get_string()).substr(1); }

bool is_text(const value& v) { return v.is_string() && !is_big_integer(v); }

// Bools are not numbers here: to_double refuses them, and py_equal finds true and 1 different.
bool is_number(const value& v) { return v.is_int64() || v.is_uint64() || v.is_double() || is_big_integer(v); }

bool is_integer(const value& v) { return v.is_int64() || v.is_uint64() || is_big_integer(v); }

// Expects a value for which is_integer holds; whatever is not a 64-bit integer is read as a big
// one.
std::string integer_text(const value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return std::string(big_integer_text(v));
}

double to_double(const value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  // 64-bit integers beyond 2^53 may be rounded here, unlike in compare_numbers.
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (!is_big_integer(v)) throw TypeError(std::string("must be real number, not ") + py_type_name(v));
  const std::string_view text = big_integer_text(v);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // An integer beyond the range of double raises an error, as Python's float() does, rather than
  // turning into infinity.
  if (ec != std::errc() || std::isinf(d)) throw std::overflow_error("int too large to convert to float");
  return d;
}

const char* py_type_name(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "NoneType";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::string: return is_big_integer(v) ? "int" : "str";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object: return "dict";
  }
  return "object";
}

// Expects a number. Integral doubles are written without a point or exponent, so 1 and 1.0 give
// the same key "1", and 1e20 gives the same key as the big integer with those digits.
void append_number_key(std::string& out, const value& v) {
  if (v.is_int64() || v.is_uint64()) {
    append_int128(out, small_integer(v));
  } else if (is_big_integer(v)) {
    out.append(big_integer_text(v));
  } else {
    const double d = v.get_double();
    // NaN and the infinities must be taken out first: an infinity equals its own trunc and would
    // reach append_integral_double, which needs a finite value.
    if (std::isnan(d)) {
      out.append("nan");
    } else if (std::isinf(d)) {
      out.append(d > 0 ? "inf" : "-inf");
    } else if (std::trunc(d) == d) {
      append_integral_double(out, d == 0 ? 0.0 : d);
    } else {
      write_double(out, d);
    }
  }
}

bool py_truthy(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return v.get_bool();
    case boost::json::kind::int64: return v.get_int64() != 0;
    case boost::json::kind::uint64: return v.get_uint64() != 0;
    case boost::json::kind::double_: return v.get_double() != 0.0;  // NaN is true, as in Python
    case boost::json::kind::string: return !v.get_string().empty();  // a big integer is never 0
    case boost::json::kind::array: return !v.get_array().empty();
    case boost::json::kind::object: return !v.get_object().empty();
  }
  return false;
}

bool py_equal(const value& a, const value& b) {
  // Numbers are handled before the kinds are compared, because 1 and 1.0 are equal but of
  // different kinds. NaN compares unordered and so is not equal even to itself.
  if (is_number(a) || is_number(b)) return is_number(a) && is_number(b) && compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return a.get_bool() == b.get_bool();
    case boost::json::kind::string: return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const array& x = a.get_array();
      const array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!py_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const object& x = a.get_object();
      const object& y = b.get_object();
      // With equal sizes and unique keys, finding each member of x in y is enough; the order of
      // members does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const value* other = y.if_contains(member.key());
        if (other == nullptr || !py_equal(member.value(), *other)) return false;
      }
      return true;
    }
    default: return false;  // numbers handled above
  }
}

bool py_less(const value& a, const value& b) {
  // An unordered result is not less, so a comparison with NaN gives false.
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) < 0;
  if (is_text(a) && is_text(b)) {
    // Byte order of UTF-8 is code point order.
    const std::string_view x = a.get_string();
    const std::string_view y = b.get_string();
    const std::size_t n = std::min(x.size(), y.size());
    // memcmp compares bytes as unsigned, which code point order needs. If the shared length is
    // equal, the shorter text is less: "ab" comes before "abc".
    const int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
    return c < 0 || (c == 0 && x.size() < y.size());
  }
  // Reached by mixed operands such as a number and a text, and also by two bools, nulls, arrays or
  // objects.
  throw TypeError(std::string("'<' not supported between instances of '") + py_type_name(a) + "' and '" +
                  py_type_name(b) + "'");
}

const value* find(const value& v, std::string_view key) {
  // Null stands both for a missing key and for a v that is not an object. A found pointer refers
  // into v and may dangle once the object is changed.
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

}  // namespace zelk::json
