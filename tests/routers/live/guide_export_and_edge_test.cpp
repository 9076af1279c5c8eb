/*
 * Tests /guide_export, which answers the text stored under guide:xml with its character references
 * decoded, and /edge/, which gives a constant JSON body whatever the query or headers. Both go
 * through shared_api(); the export tests clear its store and output first, while the edge test
 * depends on neither.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/routers/live/live_test_util.h"

namespace zelk::testing {
namespace {

using Lines = std::vector<std::string>;

class GuideExport : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
  }
};

// The stored XML with its character references decoded once; the log shows it as stored.
TEST_F(GuideExport, AnswersTheStoredDocumentDecoded) {
  struct Case {
    const char* name;
    std::string stored;
    std::string answered;
  };
  // Decoding follows HTML rules, not plain XML ones: &eacute works without a semicolon, &notit;
  // matches the shorter name "not" and leaves "it;", and &#x80; becomes the euro sign. A second
  // pass would turn the twice-escaped row into "& <".
  const Case cases[] = {
      {"escaped markup", "&lt;tv&gt;&lt;title&gt;News&lt;/title&gt;&lt;/tv&gt;", "<tv><title>News</title></tv>"},
      {"a reference inside a title", "<tv><title>Tom &amp; Jerry</title></tv>", "<tv><title>Tom & Jerry</title></tv>"},
      {"escaped twice, decoded once", "<t>&amp;amp; &amp;lt;</t>", "<t>&amp; &lt;</t>"},
      {"no reference", "<?xml version=\"1.0\"?>\n<tv a='1'>é</tv>", "<?xml version=\"1.0\"?>\n<tv a='1'>é</tv>"},
      {"numeric and legacy names", "&#233;&#xE9;&eacute&copy;&#x80;&notit;", "ééé©€¬it;"},
      {"text that is not XML", "just text &", "just text &"},
  };
  for (const Case& c : cases) {
    // No flush is needed, as each case overwrites the same key; only the log has to start empty.
    shared_api().clear_output();
    shared_api().gset("guide:xml", c.stored);
    const HttpReply reply = shared_api().get("/guide_export");
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.answered) << c.name;
    EXPECT_EQ(route_headers(reply), fixed_set_and("application/xml")) << c.name;
    EXPECT_EQ(shared_api().logged(), Lines{"WARNING guide_export: " + c.stored}) << c.name;
  }
}

TEST_F(GuideExport, MissingOrEmptyIs404WithoutALogLine) {
  // The first value stores no key, the second stores an empty text; both must end in the same 404.
  for (const std::optional<std::string>& stored : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    shared_api().flush();
    if (stored) shared_api().gset("guide:xml", *stored);
    const HttpReply reply = shared_api().get("/guide_export");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(route_headers(reply), only_content_type("application/json"));
  }
  // Output is not cleared inside the loop, so this covers both requests.
  EXPECT_TRUE(shared_api().logged().empty());
}

TEST(Edge, AnswersTheProtocolTagToEveryRequest) {
  // The second request adds a valueless query parameter and an Accept header asking for XML, and
  // still gets the same JSON.
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {"/edge/", {}}, {"/edge/?protocol=x&now", {{"X-Internal-App-Type", "internal"}, {"Accept", "text/xml"}}}}) {
    const HttpReply reply = shared_api().get(target, headers);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, R"({"protocol":"zelk-edge-v1"})") << target;
    EXPECT_EQ(route_headers(reply), only_content_type("application/json")) << target;
  }
}

}  // namespace
}  // namespace zelk::testing
