/*
 * Drives GET /categories against a seeded store and checks which document comes back. The
 * x-internal-app-type header selects the key: a premium type reads user_category_tree_premium,
 * while other callers read user_category_tree: followed by the decoded t parameter. The stored
 * text is then answered without being parsed. One API instance serves the whole suite, so its
 * store is emptied before each test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/routers/live/live_test_util.h"

namespace zelk::testing {
namespace {

// The 200 answer's headers: one content type in front of the fixed set.
const Headers kCategoryHeaders{{"content-type", "application/json"},
                               {"cache-control", "max-age=0, no-cache"},
                               {"access-control-allow-origin", "*"},
                               {"access-control-allow-headers", "Accept, Content-Type, Authorization"},
                               {"access-control-allow-methods", "GET, PUT, POST, DELETE"}};

// The suite has its own API because it needs its own premium_app_types; tests that use it share
// its state.
class Categories : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Owned by the suite and deleted in TearDownTestSuite, so api() may only be called between the
    // two. With this setting "internal-tv" is the one premium type, which makes "mobile" an
    // ordinary caller.
    api_ = new PrivateApi(ApiOptions{[](core::Settings& s) { s.premium_app_types = {"internal-tv"}; }});
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override { (*api_)->flush(); }
  // The first dereference gives the PrivateApi, the second the ApiFixture it wraps.
  static ApiFixture& api() { return **api_; }
  static PrivateApi* api_;
};
PrivateApi* Categories::api_ = nullptr;

// Premium callers get the shared document, others their token's; never the other one.
TEST_F(Categories, AnswersTheDocumentOfTheCallersKind) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> app_type;
    std::vector<std::pair<std::string, std::string>> stored;
    int status;
    std::string body;
  };
  const std::string premium = R"({"premium": [1, 2.0]})";
  const std::string own = R"([{"name": "Películas"}])";
  const std::string not_found = R"({"detail":"User category tree not found"})";
  // Where a row stores only the other kind's document, the 404 proves there is no fallback between
  // the two keys.
  const Case cases[] = {
      {"premium caller", "/categories?t=tok", "internal-tv", {{"user_category_tree_premium", premium}}, 200,
       premium},
      {"premium caller, only a token document", "/categories?t=tok", "internal-tv",
       {{"user_category_tree:tok", own}}, 404, not_found},
      {"other caller", "/categories?t=tok", std::nullopt, {{"user_category_tree:tok", own}}, 200, own},
      {"other app type", "/categories?t=tok", "mobile",
       {{"user_category_tree:tok", own}, {"user_category_tree_premium", premium}}, 200, own},
      {"an empty app type is not premium", "/categories?t=tok", "", {{"user_category_tree:tok", own}}, 200,
       own},
      {"other caller, only the premium document", "/categories?t=tok", std::nullopt,
       {{"user_category_tree_premium", premium}}, 404, not_found},
      {"an empty stored text", "/categories?t=tok", std::nullopt, {{"user_category_tree:tok", ""}}, 404,
       not_found},
      {"text that is not JSON", "/categories?t=tok", std::nullopt, {{"user_category_tree:tok", "not {json"}},
       200, "not {json"},
      {"an empty token reads the bare prefix", "/categories?t=", std::nullopt,
       {{"user_category_tree:", own}}, 200, own},
      {"the token decoded, unchanged", "/categories?t=a%20B%2A", std::nullopt,
       {{"user_category_tree:a B*", own}}, 200, own},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not per case. Without this flush the token document of an earlier
    // row would still be there, and "other caller, only the premium document" would get 200
    // instead of 404.
    api().flush();
    for (const auto& [key, value] : c.stored) api().sset(key, value);
    Headers request_headers;
    // An absent app type sends no header, whereas an empty string sends the header with an empty
    // value; both cases are covered.
    if (c.app_type) request_headers.emplace_back("x-internal-app-type", *c.app_type);
    const HttpReply reply = api().get(c.target, request_headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // Only the 200 answer carries the fixed set; the 404 has a content type and nothing else.
    EXPECT_EQ(route_headers(reply), c.status == 200 ? kCategoryHeaders : only_content_type("application/json"))
        << c.name;
  }
}

TEST_F(Categories, HeaderNameAndTokenRules) {
  // One-letter bodies show which key was read.
  api().sset("user_category_tree_premium", "P");
  api().sset("user_category_tree:tok", "T");
  // The first header of the name counts; an underscore spelling is another header.
  EXPECT_EQ(api().get("/categories?t=tok", {{"X-Internal-App-Type", "internal-tv"},
                                             {"X-Internal-App-Type", "mobile"}}).body, "P");
  EXPECT_EQ(api().get("/categories?t=tok", {{"X_Internal_App_Type", "internal-tv"}}).body, "T");
  // A missing t is rejected, unlike the empty t in the table above, which is a valid token.
  EXPECT_EQ(api().get("/categories").status, 422);
}

TEST_F(Categories, StoredTextIsAnsweredByteForByte) {
  // The double space, the space before the colon, 1.50 and the final newline would all be lost if
  // the route parsed and re-encoded the text.
  const std::string stored = "{\"a\":\"\xC3\xA9\xE2\x82\xAC\",  \"b\" : [1.50]}\n";
  api().sset("user_category_tree:tok", stored);
  EXPECT_EQ(api().get("/categories?t=tok").body, stored);
  // A stored value that is not UTF-8 is a failed read.
  api().sset("user_category_tree:tok", "\xFF\xFE");
  // The byte 0xFF never occurs in UTF-8. The result is 500, not the 404 of a missing document.
  EXPECT_EQ(api().get("/categories?t=tok").status, 500);
}

}  // namespace
}  // namespace zelk::testing
