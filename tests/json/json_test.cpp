/*
 * Feeds JSON text through zj::parse and compares what zj::dumps writes back, then checks the
 * helpers that give parsed values Python's truth, equality, ordering and member lookup. Most tests
 * are tables of texts walked by one loop, which streams the row's own text into the failure so
 * that a failing row names itself. Number kinds run through all of it: signed, unsigned and larger
 * integers and doubles are told apart on reading, yet must compare with one another by exact
 * value. The tests share no state and can run in any order.
 */
#include "app/json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace zj = zelk::json;

namespace {

// One row of a table: `stored` goes to the parser and `written` is the exact text the writer must
// give. Both point at string literals, so nothing is owned, and the comparison takes `written` up
// to its first zero byte.
struct RoundTrip {
  const char* stored;
  const char* written;
};

// Stored text in, compact Python form out.
TEST(JsonNumbers, WrittenAsPythonPrintsThem) {
  // A fraction or an exponent makes a number a double; without either it stays an integer with all
  // its digits. So "-0" loses its sign as an integer while "-0.0" keeps it, and 1E2 comes out as
  // 100.0. Exponent form starts at 1e16 and below 0.0001, and a value too small for a double, such
  // as 1e-400, becomes zero instead of an error.
  const RoundTrip cases[] = {
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"-0.0", "-0.0"},
      {"-0", "0"},
      {"5e-324", "5e-324"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456789012345678.0", "1.2345678901234568e+17"},
      {"11.0", "11.0"},
      {"10.004", "10.004"},
      {"52.5", "52.5"},
      {"0.1", "0.1"},
      {"-2.5e-7", "-2.5e-07"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"123.456e3", "123456.0"},
      {"9999999999999998", "9999999999999998"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"-12345678901234567890123", "-12345678901234567890123"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"[99999999999999999999,{\"a\":-99999999999999999999}]", "[99999999999999999999,{\"a\":-99999999999999999999}]"},
      {"99999999999999999999.0", "1e+20"},
      {"99999999999999999999e0", "1e+20"},
      {"0", "0"},
      {"-7", "-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zj::dumps(zj::parse(c.stored)), c.written) << c.stored;
  }
}

// An integer takes the first kind that holds it: signed up to 2^63 - 1, unsigned up to 2^64 - 1,
// then the big integer. Negative numbers have no unsigned step, so -9223372036854775809, one below
// the signed range, is big at once.
TEST(JsonNumbers, KindsAfterParsing) {
  EXPECT_TRUE(zj::parse("9223372036854775807").is_int64());
  EXPECT_TRUE(zj::parse("9223372036854775808").is_uint64());
  EXPECT_TRUE(zj::is_big_integer(zj::parse("18446744073709551616")));
  EXPECT_TRUE(zj::is_big_integer(zj::parse("-9223372036854775809")));
  EXPECT_TRUE(zj::parse("1.0").is_double());
  EXPECT_TRUE(zj::parse("-0").is_int64());
}

// The reader accepts a number too large for a double and only the writer refuses it: a ParseError
// would not be caught here and would fail the test. The last text shows that the refusal also
// reaches a number nested inside containers.
TEST(JsonNumbers, NonFiniteIsAnEncodingError) {
  for (const char* stored : {"1E400", "-1E400", "[1,{\"a\":1e999}]"}) {
    try {
      zj::dumps(zj::parse(stored));
      ADD_FAILURE() << stored << " was written";
    } catch (const zj::EncodeError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  // NaN has no JSON text that the reader takes, so this value can only be built in code.
  EXPECT_THROW(zj::dumps(zj::value(std::numeric_limits<double>::quiet_NaN())), zj::EncodeError);
  EXPECT_THROW(zj::dumps(zj::value(-std::numeric_limits<double>::infinity())), zj::EncodeError);
}

// Every double must read back bit for bit from its shortest form and from its 17-digit form,
// and its written form must read back as the same double.
TEST(JsonNumbers, DoublesRoundTripExactly) {
  // The seed is fixed and the standard defines this generator's output, so a failing double turns
  // up again on the next run.
  std::mt19937_64 rng(20240305);
  int checked = 0;
  while (checked < 20000) {
    // Random bits, not a random range, spread the values over every exponent, subnormals included.
    // About one pattern in 2048 has all exponent bits set, which is an infinity or a NaN; those
    // are skipped without being counted.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    ++checked;
    char buf[40];
    // One digit before the point and sixteen after make 17 significant digits, enough to identify
    // any double. The longest text has 24 characters, such as -1.7976931348623157e+308, so the
    // buffer holds it with its end mark.
    std::snprintf(buf, sizeof buf, "%.16e", d);
    const std::string written = zj::dumps(zj::value(d));
    for (const std::string& text : {std::string(buf), written}) {
      const zj::value v = zj::parse(text);
      // The kind is tested first because get_double needs a double. Bits are compared instead of
      // values because 0.0 == -0.0 would hide a lost sign.
      if (!v.is_double() || std::bit_cast<std::uint64_t>(v.get_double()) != std::bit_cast<std::uint64_t>(d)) {
        ADD_FAILURE() << text << " did not read back as " << buf;
        return;
      }
    }
  }
  // Long mantissas that need more than a fast path to round correctly.
  const char* hard[] = {"2.4703282292062328e-324", "9007199254740993.0",
                        "0.1000000000000000055511151231257827021181583404541015625",
                        "1.00000000000000011102230246251565404236316680908203125",
                        "7.2057594037927933e16", "1797693134862315708145274237317043567981e269"};
  // The C library's reading is the reference. 9007199254740993.0 is 2^53 + 1, exactly between two
  // doubles, and must go to the even one, 9007199254740992; 2.4703282292062328e-324 is just over
  // half the smallest subnormal and must round up to it, not down to zero.
  for (const char* text : hard) {
    double expected = 0;
    std::sscanf(text, "%lf", &expected);
    EXPECT_EQ(zj::parse(text).get_double(), expected) << text;
  }
}

TEST(JsonStrings, EscapesAndRawUtf8) {
  const RoundTrip cases[] = {
      {R"("é\n")", "\"é\\n\""},
      {R"("a\"b\\c/d\/e")", R"("a\"b\\c/d/e")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001f\u001F")", R"("\u0000\u0001\u001f\u001f")"},
      {R"("\u007f\u2028\u00e9")", "\"\x7f\xe2\x80\xa8\xc3\xa9\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"({"k\n":"v"})", R"({"k\n":"v"})"},
      {R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zj::dumps(zj::parse(c.stored)), c.written) << c.stored;
  }
  // Control bytes inside a value built in code.
  EXPECT_EQ(zj::dumps(zj::value(std::string("\x1b[0m\x0b", 5))), R"("\u001b[0m\u000b")");
}

TEST(JsonContainers, CompactFormKeyOrderAndDuplicates) {
  // A repeated key keeps the place of its first appearance and takes the value of its last:
  // {"a":1,"b":2,"a":3} gives a first, with 3. The same holds in nested objects, and whitespace
  // between tokens is dropped.
  const RoundTrip cases[] = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] , "c" : { } , "d" : [ ] } )",
       R"({"b":1,"a":[true,false,null],"c":{},"d":[]})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"z":{"y":1,"x":2,"y":[3]}})", R"({"z":{"y":[3],"x":2}})"},
      {"null", "null"},
      {"\n\t[1,2.0,\"x\"]\r\n", R"([1,2.0,"x"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zj::dumps(zj::parse(c.stored)), c.written) << c.stored;
  }
  std::string out = "prefix:";
  // dump_to appends, so text already in the string must survive.
  zj::dump_to(out, zj::parse("[1]"));
  EXPECT_EQ(out, "prefix:[1]");
}

// Arrays inside one another with the innermost empty: nested(2) is [[]], which counts as two
// levels.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDepth, ReaderAndWriterShareTheLimit) {
  // The limit is inclusive: exactly kMaxDepth levels can be read and written, and one more is
  // refused on reading.
  const zj::value deepest = zj::parse(nested(zj::kMaxDepth));
  EXPECT_EQ(zj::dumps(deepest), nested(zj::kMaxDepth));
  EXPECT_THROW(zj::parse(nested(zj::kMaxDepth + 1)), zj::ParseError);
  EXPECT_THROW(zj::parse(std::string(100000, '[')), zj::ParseError);

  // A value built in code past the limit is refused by the writer, not overflowing the stack.
  zj::value v = zj::array();
  // The starting empty array is already one level, so kMaxDepth wrappings give kMaxDepth + 1
  // levels, the smallest depth the writer must refuse.
  for (std::size_t i = 0; i < zj::kMaxDepth; ++i) {
    zj::array wrapper;
    wrapper.push_back(std::move(v));
    v = std::move(wrapper);
  }
  EXPECT_THROW(zj::dumps(v), zj::EncodeError);
}

TEST(JsonParse, InvalidTextThrows) {
  // The grammar is strict JSON: no trailing commas, comments, single quotes, leading zeros or bare
  // points, and no NaN or Infinity although Python's own reader takes them. Texts must be valid
  // too, so a raw newline, a byte that is not UTF-8 and a lone surrogate are refused, as is
  // anything but whitespace after the first value.
  const char* bad[] = {"",        "   ",         "{",          "[1,]",        "{\"a\":1,}",  "[1 2]",
                       "1 2",     "{'a':1}",     "NaN",        "Infinity",    "-",           "01",
                       "1.",      ".5",          "+1",         "\"\\x\"",     "\"a\nb\"",    "tru",
                       "[1]x",    "\"\xff\"",    "\"\\ud800\"", "// c\n1",    "{\"a\" 1}",   "\"abc"};
  for (const char* text : bad) {
    EXPECT_THROW(zj::parse(text), zj::ParseError) << text;
  }
  try {
    zj::parse("{\n  \"a\": ?}");
    ADD_FAILURE();
  } catch (const zj::ParseError& e) {
    // The stray character stands after one newline, so the message must count lines from 1 and
    // name the second.
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

TEST(JsonPython, Truthiness) {
  // Zero of any number kind, null and anything empty are false. Content is not looked into: the
  // text "0", the array [0] and an object whose only member is 0 are all true.
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"0", false},    {"0.0", false},   {"-0.0", false}, {"null", false},
      {"\"\"", false},  {"[]", false},   {"{}", false},    {"true", true},  {"1", true},
      {"-1", true},     {"0.5", true},   {"\"0\"", true},  {"[0]", true},   {"{\"a\":0}", true},
      {"18446744073709551615", true},
  };
  for (const auto& [text, truthy] : cases) {
    EXPECT_EQ(zj::py_truthy(zj::parse(text)), truthy) << text;
  }
}

TEST(JsonPython, EqualityAcrossNumberKinds) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Integers and doubles compare by exact value, not by converting the integer: 9007199254740993
  // would round to 9007199254740992.0 and wrongly match it. A boolean equals no number here,
  // arrays compare in order, and objects compare without regard to key order.
  const Case cases[] = {
      {"1", "1.0", true},
      {"1", "1", true},
      {"-0", "-0.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "1.8446744073709552e19", false},  // the double is 2^64
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"1", "true", false},
      {"0", "false", false},
      {"true", "true", true},
      {"null", "null", true},
      {"null", "0", false},
      {"\"1\"", "1", false},
      {"\"a\"", "\"a\"", true},
      {"[1,[2]]", "[1.0,[2.0]]", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1,\"b\":2}", "{\"b\":2.0,\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    // Each pair is tried both ways round, since the kinds of the two sides may take different
    // branches.
    EXPECT_EQ(zj::py_equal(zj::parse(c.a), zj::parse(c.b)), c.equal) << c.a << " == " << c.b;
    EXPECT_EQ(zj::py_equal(zj::parse(c.b), zj::parse(c.a)), c.equal) << c.b << " == " << c.a;
  }
  // The same object stands on both sides, so comparing by identity or by bits would give the wrong
  // answer.
  const zj::value nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(zj::py_equal(nan, nan));
}

TEST(JsonPython, OrderingOfNumbersAndTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Texts sort by code point, so "Z" comes before "a" and a prefix before the longer text. Numbers
  // of different kinds sort by exact value: 9007199254740992.0 is less than 9007199254740993,
  // which a conversion to double would make equal.
  const Case cases[] = {
      {"1", "2", true},
      {"2", "1", false},
      {"1", "1.0", false},
      {"1", "1.5", true},
      {"-1.5", "-1", true},
      {"9007199254740992.0", "9007199254740993", true},
      {"9223372036854775807", "9223372036854775808", true},
      {"-9223372036854775808", "18446744073709551615", true},
      {"18446744073709551615", "1e300", true},
      {"-1e300", "-9223372036854775808", true},
      {"\"a\"", "\"b\"", true},
      {"\"a\"", "\"ab\"", true},
      {"\"\"", "\"a\"", true},
      {"\"b\"", "\"a\"", false},
      {"\"Z\"", "\"a\"", true},
      {"\"\\u00e9\"", "\"\\u20ac\"", true},
      {"\"\\u20ac\"", "\"\\ud83d\\ude00\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zj::py_less(zj::parse(c.a), zj::parse(c.b)), c.less) << c.a << " < " << c.b;
  }
  // Only two numbers or two texts have an order. Two nulls, two arrays, or a boolean and a number
  // throw instead of answering false.
  const char* mixed[][2] = {{"1", "\"1\""}, {"true", "1"}, {"null", "null"}, {"[1]", "[2]"}, {"{}", "1"}};
  for (const auto& pair : mixed) {
    EXPECT_THROW(zj::py_less(zj::parse(pair[0]), zj::parse(pair[1])), zj::TypeError)
        << pair[0] << " < " << pair[1];
  }
}

// Integers beyond 64 bits are numbers everywhere, never texts, and compare exactly.
TEST(JsonBigIntegers, AreExactNumbers) {
  const zj::value big = zj::parse("99999999999999999999");
  EXPECT_TRUE(zj::is_number(big));
  EXPECT_TRUE(zj::is_integer(big));
  EXPECT_FALSE(zj::is_text(big));
  EXPECT_EQ(zj::big_integer_text(big), "99999999999999999999");
  EXPECT_EQ(zj::integer_text(big), "99999999999999999999");
  EXPECT_EQ(zj::integer_text(zj::parse("-7")), "-7");
  EXPECT_STREQ(zj::py_type_name(big), "int");
  EXPECT_TRUE(zj::py_truthy(big));
  EXPECT_TRUE(zj::py_truthy(zj::parse("-99999999999999999999")));
  // Doubles near 10^20 are 16384 apart, so 10^20 - 1 rounds to 1e20. The next line has 401 digits,
  // beyond any double, and must throw instead of giving infinity.
  EXPECT_EQ(zj::to_double(big), 1e20);
  EXPECT_THROW(zj::to_double(zj::parse("1" + std::string(400, '0'))), std::overflow_error);
  EXPECT_THROW(zj::to_double(zj::parse("\"1\"")), zj::TypeError);
  EXPECT_EQ(zj::dumps(zj::big_integer("-123456789012345678901234567890")), "-123456789012345678901234567890");
  // Building from text applies the JSON integer grammar, so stray letters and leading zeros are
  // refused here as well.
  EXPECT_THROW(zj::big_integer("12a"), zj::ParseError);
  EXPECT_THROW(zj::big_integer("012"), zj::ParseError);

  // A text is never a big integer, whatever it holds.
  for (const char* text : {"\"99999999999999999999\"", "\"\"", "\"\\u00ff1\""}) {
    EXPECT_TRUE(zj::is_text(zj::parse(text))) << text;
    EXPECT_FALSE(zj::is_number(zj::parse(text))) << text;
  }
  // The byte 0xFF never occurs in valid UTF-8, so the parser cannot produce such a text, but code
  // can; it must still count as a text.
  EXPECT_FALSE(zj::is_big_integer(zj::value(std::string("\xFF", 1))));
  EXPECT_FALSE(zj::is_big_integer(zj::value(std::string("\xFFx1", 3))));

  struct Case {
    const char* a;
    const char* b;
    int order;  // -1 a < b, 0 equal, 1 a > b
  };
  // The rows sit where rounding would hide a difference: 100000000000000016383 is one below the
  // double that follows 1e20. The double nearest to 1e40 is
  // 10000000000000000303786028427003666890752, so that integer equals 1e40 while 10^40 itself is
  // less.
  const Case cases[] = {
      {"100000000000000000000", "1e20", 0},  // 10**20 == 1e20
      {"100000000000000000001", "1e20", 1},
      {"99999999999999999999", "1e20", -1},
      {"-100000000000000000000", "-1e20", 0},
      {"-100000000000000000001", "-1e20", -1},
      {"100000000000000016383", "100000000000000016384.0", -1},  // the next double after 1e20
      {"12345678901234567890123", "12345678901234567890124", -1},
      {"12345678901234567890123", "12345678901234567890123", 0},
      {"-12345678901234567890124", "-12345678901234567890123", -1},
      {"-99999999999999999999", "99999999999999999999", -1},
      {"100000000000000000000", "999999999999999999999", -1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"-9223372036854775809", "-9223372036854775808", -1},
      {"18446744073709551616", "1.8446744073709552e19", 0},  // the double is 2^64
      {"10000000000000000303786028427003666890752", "1e40", 0},
      {"10000000000000000000000000000000000000000", "1e40", -1},
      {"99999999999999999999", "1e308", -1},
      {"-99999999999999999999", "-1e308", 1},
  };
  for (const auto& c : cases) {
    const zj::value a = zj::parse(c.a);
    const zj::value b = zj::parse(c.b);
    EXPECT_EQ(zj::py_equal(a, b), c.order == 0) << c.a << " == " << c.b;
    EXPECT_EQ(zj::py_equal(b, a), c.order == 0) << c.b << " == " << c.a;
    EXPECT_EQ(zj::py_less(a, b), c.order < 0) << c.a << " < " << c.b;
    EXPECT_EQ(zj::py_less(b, a), c.order > 0) << c.b << " < " << c.a;
    std::string key_a, key_b;
    // The key is appended to the string, so each starts empty. Two numbers must share a key
    // exactly when they are equal, whatever their kinds: 100000000000000000000 and 1e20 get the
    // same one.
    zj::append_number_key(key_a, a);
    zj::append_number_key(key_b, b);
    EXPECT_EQ(key_a == key_b, c.order == 0) << c.a << " key " << key_a << " / " << key_b;
  }
  // Never equal to a text, a boolean or null; ordering against them is Python's TypeError.
  for (const char* other : {"\"99999999999999999999\"", "true", "null", "[99999999999999999999]"}) {
    EXPECT_FALSE(zj::py_equal(big, zj::parse(other))) << other;
    EXPECT_THROW(zj::py_less(big, zj::parse(other)), zj::TypeError) << other;
  }
  EXPECT_TRUE(zj::py_equal(zj::parse("[99999999999999999999]"), zj::parse("[99999999999999999999]")));
  const zj::value nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(zj::py_equal(big, nan));
  // NaN is a number, so ordering against it answers false instead of throwing TypeError as a text
  // would.
  EXPECT_FALSE(zj::py_less(big, nan));
  EXPECT_TRUE(zj::py_less(big, zj::value(std::numeric_limits<double>::infinity())));
}

TEST(JsonPython, FindNeverInserts) {
  const zj::value doc = zj::parse(R"({"a":null,"b":{"c":1}})");
  ASSERT_NE(zj::find(doc, "a"), nullptr);
  // A member that holds null gives a pointer to that null, while a missing member gives nullptr;
  // callers must tell the two apart.
  EXPECT_TRUE(zj::find(doc, "a")->is_null());
  EXPECT_EQ(zj::find(doc, "missing"), nullptr);
  EXPECT_EQ(zj::find(*zj::find(doc, "b"), "c")->as_int64(), 1);
  // Looking up a key in something that is not an object gives nullptr, not an exception.
  EXPECT_EQ(zj::find(zj::parse("[1]"), "a"), nullptr);
  EXPECT_EQ(zj::find(zj::parse("\"a\""), "a"), nullptr);
  EXPECT_EQ(doc.as_object().size(), 2u);
}

}  // namespace
