/*
 * Checks watching-list handling on JSON text: dropping repeated series, the key an id is compared
 * by, and filling or removing the watching categories of a list. Inputs are parsed, passed through
 * the function and dumped again, so the expected strings fix member order as well as content.
 * Failing inputs sit in separate loops, next to the empty ones that must succeed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/seen_ids.h"
#include "app/routers/vod/watching_list.h"

namespace zelk::routers::vod {
namespace {

std::string deduped(std::string_view watching) { return json::dumps(dedupe_watching_list(json::parse(watching))); }

TEST(DedupeWatchingList, KeepsTheFirstEntryOfEachSeriesAndEveryEntryWithoutOne) {
  struct Case {
    std::string watching, expected;
  };
  // In the first case 7, 7 and 7.0 are one id, so only n=1 stays of them. The text "7" is another
  // id, and a null id is never a repeat, so n=2 and n=6 both stay.
  const Case cases[] = {
      {R"([{"idMultimedia":7,"n":1},{"idMultimedia":null,"n":2},{"idMultimedia":7,"n":3},
           {"idMultimedia":7.0,"n":4},{"idMultimedia":"7","n":5},{"idMultimedia":null,"n":6}])",
       R"([{"idMultimedia":7,"n":1},{"idMultimedia":null,"n":2},{"idMultimedia":"7","n":5},{"idMultimedia":null,"n":6}])"},
      // 0, false and "" are ids like any other; true is not 1.
      {R"([{"idMultimedia":0},{"idMultimedia":0},{"idMultimedia":false},{"idMultimedia":""},{"idMultimedia":""},
           {"idMultimedia":true},{"idMultimedia":1}])",
       R"([{"idMultimedia":0},{"idMultimedia":false},{"idMultimedia":""},{"idMultimedia":true},{"idMultimedia":1}])"},
      // Arrays and objects compare by content, objects regardless of member order.
      {R"([{"idMultimedia":{"a":1,"b":[2]}},{"idMultimedia":{"b":[2.0],"a":1}},{"idMultimedia":[1]}])",
       R"([{"idMultimedia":{"a":1,"b":[2]}},{"idMultimedia":[1]}])"},
      {"[]", "[]"},
      {"{}", "[]"},
      {R"("")", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(deduped(c.watching), c.expected) << c.watching;

  // A null idMultimedia is accepted above, but an entry lacking the member fails the whole call.
  for (const char* bad : {R"([{"idMultimedia":1},{"name":"x"}])", R"([[1]])", R"({"a":1})", "5", "null", R"("x")"}) {
    EXPECT_ANY_THROW(deduped(bad)) << bad;
  }
}

// Two ids share a key exactly when json::py_equal holds, whether read as values or as JSON text.
TEST(IdKey, EqualKeysExactlyForEqualValues) {
  // Several texts spell one value differently, such as 1, 1.0 and 1e0. 18446744073709551615 is the
  // largest unsigned 64-bit integer, which a double cannot hold exactly, and 1e999 is beyond a
  // double's range.
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-0", "0.0", "-0.0", "1", "1.0", "1e0", "7", "7.5", "-7", "\"7\"", "\"\"",
      "\"a\"", "\"\\u0061\"", "[]", "[1]", "[1.0]", "[\"1\"]", "{}", R"({"a":1,"b":2})", R"({"b":2.0,"a":1})",
      R"({"a":[1]})", "18446744073709551615", "18446744073709551615.0", "9223372036854775807", "1e300", "1e999"};
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const json::value a = json::parse(x);
      const json::value b = json::parse(y);
      EXPECT_EQ(id_key(a).key == id_key(b).key, json::py_equal(a, b)) << x << " vs " << y;
      EXPECT_EQ(id_key_from_json_text(x).key, id_key(a).key) << x;
    }
    EXPECT_EQ(id_key_from_json_text(x).truthy, json::py_truthy(json::parse(x))) << x;
  }
}

TEST(WatchingCategories, FillsEveryWatchingCategoryOrRemovesThemAll) {
  const json::array watching = json::parse(R"([{"idMultimedia":1}])").get_array();
  json::value categories = json::parse(R"([{"theme":"watching","title":"A","vods":[9],"more":1},
      {"theme":"movies","vods":[5]},{"title":"B","theme":"watching"},{"theme":5}])");
  // An existing vods is replaced where it stands, before "more"; a category without one gets it at
  // the end.
  fill_watching_categories(categories, watching);
  EXPECT_EQ(json::dumps(categories),
            R"([{"theme":"watching","title":"A","vods":[{"idMultimedia":1}],"more":1},{"theme":"movies","vods":[5]},)"
            R"({"title":"B","theme":"watching","vods":[{"idMultimedia":1}]},{"theme":5}])");
  // Runs on the filled list: whole watching entries go, while the entry whose theme is the number
  // 5 stays.
  remove_watching_categories(categories);
  EXPECT_EQ(json::dumps(categories), R"([{"theme":"movies","vods":[5]},{"theme":5}])");

  // An empty object or text is answered as it is; other non-arrays and bad categories fail.
  for (const char* empty : {"{}", R"("")"}) {
    json::value v = json::parse(empty);
    fill_watching_categories(v, watching);
    remove_watching_categories(v);
    EXPECT_EQ(json::dumps(v), empty);
  }
  for (const char* bad : {R"([{"theme":"movies"},{"title":"no theme"}])", R"([["theme"]])", R"({"a":1})", "3", "null"}) {
    json::value v = json::parse(bad);
    EXPECT_ANY_THROW(fill_watching_categories(v, watching)) << bad;
    // Parsed again because the failed fill may already have changed v.
    v = json::parse(bad);
    EXPECT_ANY_THROW(remove_watching_categories(v)) << bad;
  }
}

}  // namespace
}  // namespace zelk::routers::vod
