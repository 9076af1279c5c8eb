/*
 * Covers two routes that read the same store but treat it differently. /channels_by_category/{id}
 * logs the id, then sends the stored text untouched, and lets a store failure surface as 500.
 * /category_tree parses the stored text and encodes it again, turning a failed read or parse into
 * a null body with one printed line. Most tests use shared_api(), so they clear its store and
 * captured output first; the outage test builds its own API.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/routers/live/live_test_util.h"

namespace zelk::testing {
namespace {

using Lines = std::vector<std::string>;

// The API outlives each test, so leftover keys or log lines from an earlier one would break the
// exact comparisons below.
class CategoryChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
  }
};

// The stored list of a category, sent as stored with a short cache time.
TEST_F(CategoryChannels, AnswersTheStoredListAsItIs) {
  struct Case {
    const char* name;
    std::string target;
    std::string key;
    std::optional<std::string> stored;  // none: no key
    int status;
    std::string body;
    Headers headers;
    // The id as the log shows it, which differs from the one in the key when it holds a control
    // character.
    std::string logged_id;
  };
  const Headers cached{{"cache-control", "max-age=10"}};
  const std::string not_found = R"({"detail":"Channels not found for the specified category_id"})";
  // In the escapes row %2F becomes a slash only after the path has been matched, so the id stays
  // one segment and the key read is "channels_by_category:a b/cé". An empty stored text counts as
  // present and gives 200; only an absent key gives 404.
  const Case cases[] = {
      {"stored JSON", "/channels_by_category/12", "channels_by_category:12", R"([{"id": "a"}])", 200,
       R"([{"id": "a"}])", cached, "12"},
      {"an empty list is present", "/channels_by_category/12", "channels_by_category:12", "", 200, "",
       cached, "12"},
      {"text that is not JSON", "/channels_by_category/x", "channels_by_category:x", "plain ñ text", 200,
       "plain ñ text", cached, "x"},
      {"missing", "/channels_by_category/12", "channels_by_category:other", "[]", 404, not_found,
       only_content_type("application/json"), "12"},
      {"escapes decoded, one segment", "/channels_by_category/a%20b%2Fc%C3%A9",
       "channels_by_category:a b/cé", "[1]", 200, "[1]", cached, "a b/cé"},
      {"a control character reaches the log escaped", "/channels_by_category/a%0Ab",
       "channels_by_category:a\nb", "[2]", 200, "[2]", cached, "a\\nb"},
  };
  for (const Case& c : cases) {
    shared_api().flush();
    // The log is compared as a whole below, so lines from the previous case must be gone.
    shared_api().clear_output();
    if (c.stored) shared_api().gset(c.key, *c.stored);
    const HttpReply reply = shared_api().get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(route_headers(reply), c.headers) << c.name;
    // Exactly two lines are expected, a label and then the id, and the 404 case logs them too.
    EXPECT_EQ(shared_api().logged(), (Lines{"WARNING category_id", "WARNING " + c.logged_id})) << c.name;
  }
}

// The body is the general "Not Found", not the route's own message, and the empty log confirms
// that the handler did not run.
TEST_F(CategoryChannels, EmptySegmentMatchesNoRoute) {
  const HttpReply reply = shared_api().get("/channels_by_category/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"Not Found"})");
  EXPECT_TRUE(shared_api().logged().empty());
}

class CategoryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
  }
};

// The stored tree decoded and written back; any failure is null with one printed line.
TEST_F(CategoryTree, AnswersTheDecodedTreeOrNull) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string body;
    // Stored null and a failure both answer "null", so the printed line is all that tells them
    // apart.
    bool printed;
  };
  const Case cases[] = {
      {"an object, re-encoded", R"({"a": [1, 2.50, "é"], "b": {"c": null}})",
       R"({"a":[1,2.5,"é"],"b":{"c":null}})", false},
      {"a double keeps its fraction", R"({"a": 1.0})", R"({"a":1.0})", false},
      {"an array", "[1, 2]", "[1,2]", false},
      {"a string", R"("tree")", R"("tree")", false},
      {"a number", "42", "42", false},
      {"integers beyond 64 bits as written", R"({"n": [99999999999999999999, -12345678901234567890123]})",
       R"({"n":[99999999999999999999,-12345678901234567890123]})", false},
      {"stored null", "null", "null", false},
      {"missing", std::nullopt, "null", true},
      {"not JSON", "{tree", "null", true},
      {"an empty text", "", "null", true},
  };
  // Twice over: a text answered before, after others, is answered alike, and a changed one anew.
  for (int pass = 0; pass < 2; ++pass)
  for (const Case& c : cases) {
    // The "missing" case stores nothing. Without the flush it would read the "null" left by the
    // case before it, and no line would be printed.
    shared_api().flush();
    shared_api().clear_output();
    if (c.stored) shared_api().gset("category_tree", *c.stored);
    const HttpReply reply = shared_api().get("/category_tree");
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(route_headers(reply), only_content_type("application/json")) << c.name;
    const Lines printed = shared_api().printed();
    if (c.printed) {
      // ASSERT stops here on a wrong count, since the next line indexes the first element.
      ASSERT_EQ(printed.size(), 1u) << c.name;
      // With a start position of 0, rfind can match only at the beginning, so this is a prefix
      // check.
      EXPECT_EQ(printed[0].rfind("Exception detected: ", 0), 0u) << printed[0];
    } else {
      EXPECT_TRUE(printed.empty()) << c.name;
    }
    EXPECT_TRUE(shared_api().logged().empty()) << c.name;
  }
}

TEST_F(CategoryTree, ValueTheWriterRefusesIsTheFrameworksFailure) {
  // The text parses, but the number overflows a double and cannot be written as JSON. That happens
  // outside the route's own error handling, hence 500 with nothing printed instead of a null body.
  shared_api().gset("category_tree", R"({"a": 1E400})");
  const HttpReply reply = shared_api().get("/category_tree");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(shared_api().printed().empty());
}

// With the store down the tree is null and printed, while the channel lists fail.
TEST(CategoryRoutesStoreDown, TreeAnswersNullChannelListsFail) {
  // The outage is staged on this test's own API, not on the shared one other tests rely on.
  PrivateApi api;
  StoreDown down(api->store8());
  const HttpReply tree = api->get("/category_tree");
  EXPECT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body, "null");
  ASSERT_EQ(api->printed().size(), 1u);
  EXPECT_EQ(api->printed()[0].rfind("Exception detected: ", 0), 0u);

  const HttpReply channels = api->get("/channels_by_category/5");
  EXPECT_EQ(channels.status, 500);
  const Lines logged = api->logged();
  // The failure may log more after these, so only the first two lines are compared. Their presence
  // shows that the id is logged before the store is read.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(Lines(logged.begin(), logged.begin() + 2), (Lines{"WARNING category_id", "WARNING 5"}));
}

}  // namespace
}  // namespace zelk::testing
