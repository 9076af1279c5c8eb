/*
 * Sends requests to /session_renewal on the shared API instance and compares status, body, headers
 * and printed lines with what the test put into the store. A test starts from the empty store and
 * cleared output that SetUp leaves, seeds a counter under auth:ratelimit: or a document under
 * rtoken:return_auth:, and posts a body through post(). Refusals go through expect_refused(),
 * which also tells a printed failure from a silent one. The table tests flush and clear again for
 * each row, because SetUp runs once per test and not per row. Expiry times are built from
 * kNowEpoch, so the seconds a session has left are exact.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/routers/live/live_test_util.h"
#include "tests/routers/live/time_zone.h"

namespace zelk::testing {
namespace {

using Lines = std::vector<std::string>;

// Compared as a whole list, so a refusal that carries one more route header, such as a content
// type, fails the check.
const Headers kNoCache{{"cache-control", "max-age=0, no-cache"}};

// A renewal document whose session has `left` seconds of its hour left.
std::string renewal_document(std::int64_t left) {
  // With 3000 left, expire is 1709672400 + 3000 = 1709675400. The spaces after colons and commas
  // make this text differ from kRenewed, so a reply equal to kRenewed has been parsed and written
  // out anew.
  return R"({"b": 1.0, "a": "é", "lifetime": 3600, "expire": )" + std::to_string(kNowEpoch + left) + "}";
}
// What must survive the rewriting: b stays before a, 1.0 does not become 1, and é is not turned
// into an escape.
const std::string kRenewed = R"({"b":1.0,"a":"é","lifetime":3600,"expire":)" + std::to_string(kNowEpoch + 3000) + "}";

class SessionRenewal : public ::testing::Test {
 protected:
  // The store and the captured output belong to the shared instance and outlast a test; a counter
  // or a printed line left over would decide the next one.
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
  }
  // An empty content_type leaves the header out altogether instead of sending it with an empty
  // value.
  static HttpReply post(const std::string& body, const std::string& content_type = "application/json") {
    HttpRequest request;
    request.method = "POST";
    request.target = "/session_renewal";
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = body;
    return shared_api().request(request);
  }
  // 428 or 420 with an empty body and the no-cache header alone; whether the failure was printed.
  static void expect_refused(const HttpReply& reply, int status, bool printed, const std::string& name) {
    EXPECT_EQ(reply.status, status) << name;
    EXPECT_EQ(reply.body, "") << name;
    EXPECT_EQ(route_headers(reply), kNoCache) << name;
    const Lines lines = shared_api().printed();
    if (printed) {
      // ASSERT_EQ returns from this helper alone: lines[0] is not read from an empty list, and the
      // calling table goes on with its next row.
      ASSERT_EQ(lines.size(), 1u) << name;
      // rfind with position 0 can match at the start only, so this is a prefix test.
      EXPECT_EQ(lines[0].rfind("Exception detected: ", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << name;
    }
  }
};

TEST_F(SessionRenewal, AnswersTheStoredDocumentWithinTheLimit) {
  shared_api().sset("rtoken:return_auth:tok", renewal_document(3000));
  // The empty username and the unknown field must not get in the way of the answer.
  const HttpReply reply = post(R"({"token":"tok","username":"","other":5})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kRenewed);
  EXPECT_EQ(route_headers(reply), only_content_type("application/json"));
  EXPECT_TRUE(shared_api().printed().empty());
  EXPECT_TRUE(shared_api().logged().empty());
}

TEST_F(SessionRenewal, IntegersBeyond64BitsComeBackAsWritten) {
  // The id has 20 digits and lies above 18446744073709551615, the largest unsigned 64-bit value;
  // reading it into such an integer or a double would change it. The text is already compact, so
  // the reply can be compared with it directly.
  const std::string stored = R"({"id":99999999999999999999,"lifetime":3600,"expire":)" + std::to_string(kNowEpoch + 3000) + "}";
  shared_api().sset("rtoken:return_auth:tok", stored);
  const HttpReply reply = post(R"({"token":"tok"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, stored);
}

// The counter as stored: at most 5 goes on, more is 420 without reading the document.
TEST_F(SessionRenewal, RenewalCounterLimit) {
  struct Case {
    // nullopt stores no key, while an empty string stores a key with an empty value; both go on to
    // the document.
    std::optional<std::string> counter;
    int status;  // 200 goes on to the document; 420 refused; 428 failed
  };
  // Accepted texts may have white space around them, a sign, leading zeros and single underscores
  // between digits: "1_0" counts as 10 and is over 5, but "1__0" and "_6" are failures. Numbers
  // too long for 64 bits still compare by value, and "5.0" fails although it equals the limit.
  const Case cases[] = {
      {std::nullopt, 200}, {"", 200},     {"0", 200},    {"5", 200},   {"-3", 200},     {" 5\n", 200},
      {"005", 200},        {"-99999999999999999999", 200}, {"6", 420},   {" 6 ", 420},    {"+6", 420},
      {"1_0", 420},        {"99999999999999999999", 420},  {"5.0", 428}, {"abc", 428},    {"6abc", 428},
      {"1__0", 428},       {"_6", 428},   {"+", 428},    {" ", 428},
  };
  for (const Case& c : cases) {
    const std::string name = c.counter ? "'" + *c.counter + "'" : "absent";
    shared_api().flush();
    shared_api().clear_output();
    if (c.counter) shared_api().sset("auth:ratelimit:tok", *c.counter);
    // Past the limit no document is read: none is stored then, and nothing is printed.
    if (c.status != 420) shared_api().sset("rtoken:return_auth:tok", renewal_document(3000));
    const HttpReply reply = post(R"({"token":"tok"})");
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << name;
      EXPECT_EQ(reply.body, kRenewed) << name;
    } else {
      // Being over the limit is silent; a counter that cannot be read as a number is printed.
      expect_refused(reply, c.status, c.status == 428, name);
    }
  }
}

// Which body gives which answer, and which keys it reads.
TEST_F(SessionRenewal, BodyAndKeys) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> stored;
    int status;
    // Read for the 420 and 428 rows; the 422 branch expects no printed line whatever stands here.
    bool printed;
  };
  const std::string doc = renewal_document(3000);
  // The counter key takes the user name if it is not empty, else the token; the document key takes
  // the token. In the row with counters ana = 6 and tok = 0, the 420 shows that ana was read. A
  // missing token becomes the text None, whereas a null one is a 422. A session with 100 seconds
  // left gives 428 without a printed line, unlike the failures around it.
  const Case cases[] = {
      {"no body", "", "", {}, 428, true},
      {"no body, JSON type", "", "application/json", {}, 428, true},
      {"JSON null", "null", "application/json", {}, 428, true},
      {"neither field: keys end in None", "{}", "application/json",
       {{"auth:ratelimit:None", "9"}}, 420, false},
      {"neither field, document under None", "{}", "application/json",
       {{"rtoken:return_auth:None", doc}}, 200, false},
      {"user name keys the counter", R"({"token":"tok","username":"ana"})", "application/json",
       {{"auth:ratelimit:ana", "6"}, {"auth:ratelimit:tok", "0"}, {"rtoken:return_auth:tok", doc}}, 420, false},
      {"the token keys the document", R"({"token":"tok","username":"ana"})", "application/json",
       {{"auth:ratelimit:tok", "6"}, {"rtoken:return_auth:ana", "x"}, {"rtoken:return_auth:tok", doc}},
       200, false},
      {"an empty user name: the token keys the counter", R"({"token":"tok","username":""})",
       "application/json", {{"auth:ratelimit:tok", "6"}, {"rtoken:return_auth:tok", doc}}, 420, false},
      {"no document", R"({"token":"tok"})", "application/json", {}, 428, true},
      {"an empty document", R"({"token":"tok"})", "application/json", {{"rtoken:return_auth:tok", ""}}, 428,
       true},
      {"a document that is not JSON", R"({"token":"tok"})", "application/json",
       {{"rtoken:return_auth:tok", "{"}}, 428, true},
      {"a document that is not an object", R"({"token":"tok"})", "application/json",
       {{"rtoken:return_auth:tok", "[1]"}}, 428, true},
      {"a document without expire", R"({"token":"tok"})", "application/json",
       {{"rtoken:return_auth:tok", R"({"lifetime":3600})"}}, 428, true},
      {"an expire that is not a number", R"({"token":"tok"})", "application/json",
       {{"rtoken:return_auth:tok", R"({"lifetime":3600,"expire":"soon"})"}}, 428, true},
      {"the session must be renewed", R"({"token":"tok"})", "application/json",
       {{"rtoken:return_auth:tok", renewal_document(100)}}, 428, false},
      {"a JSON body without a content type", R"({"token":"tok"})", "",
       {{"rtoken:return_auth:tok", doc}}, 200, false},
      {"a number token", R"({"token":5})", "application/json", {}, 422, false},
      {"a null token", R"({"token":null})", "application/json", {}, 422, false},
      {"a list", "[]", "application/json", {}, 422, false},
      {"not JSON", "{bad", "application/json", {}, 422, false},
      {"a text body", R"({"token":"tok"})", "text/plain", {}, 422, false},
  };
  for (const Case& c : cases) {
    shared_api().flush();
    shared_api().clear_output();
    for (const auto& [key, value] : c.stored) shared_api().sset(key, value);
    const HttpReply reply = post(c.body, c.content_type);
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(reply.body, kRenewed) << c.name;
    } else if (c.status == 422) {
      EXPECT_EQ(reply.status, 422) << c.name;
      // A body of the wrong shape is answered with a JSON content type and without the no-cache
      // header that refusals carry.
      EXPECT_EQ(route_headers(reply), only_content_type("application/json")) << c.name;
      EXPECT_TRUE(shared_api().printed().empty()) << c.name;
    } else {
      expect_refused(reply, c.status, c.printed, c.name);
    }
  }
}

TEST_F(SessionRenewal, SendsAnEmptyReasonPhraseWith420) {
  shared_api().sset("auth:ratelimit:tok", "7");
  const std::string body = R"({"token":"tok"})";
  const std::string answer = raw_exchange(
      shared_api().port(), "POST /session_renewal HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The space after 420 stays even though the phrase is empty. If no newline came at all, npos + 1
  // wraps to 0 and the empty text fails the comparison.
  EXPECT_EQ(answer.substr(0, answer.find('\n') + 1), "HTTP/1.1 420 \r\n");
}

TEST_F(SessionRenewal, PrintedFailureHoldsNoToken) {
  // No document is stored for this token, which leads to the printed failure.
  const HttpReply reply = post(R"({"token":"secret-refresh-token"})");
  EXPECT_EQ(reply.status, 428);
  ASSERT_EQ(shared_api().printed().size(), 1u);
  EXPECT_EQ(shared_api().printed()[0].find("secret-refresh-token"), std::string::npos);
}

TEST_F(SessionRenewal, OnlyPostIsServed) {
  EXPECT_EQ(shared_api().get("/session_renewal").status, 405);
}

}  // namespace
}  // namespace zelk::testing
