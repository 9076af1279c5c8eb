#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/routers/live/live_test_util.h"

namespace zelk::testing {
namespace {

// With the store down every route answers what it answers for a failure (the store client's time-out
// bounds the wait); a request with a parameter of the wrong type is refused before any read.
TEST(LiveRoutesStoreDown, AnswerTheirFailureForm) {
  PrivateApi api;
  StoreDown down(api->store8());
  struct Case {
    std::string method, target, body;
    int status;
    std::string answered;  // checked when not empty
  };
  const Case cases[] = {
      {"GET", "/boxChannelList?mac=a&ver=1", "", 428, "null"},
      {"POST", "/session_renewal", R"({"token":"t"})", 428, ""},
      {"GET", "/categories?t=t", "", 500, ""},
      {"GET", "/channels_by_category/1", "", 500, ""},
      {"GET", "/category_tree", "", 200, "null"},
      {"GET", "/guide?channel_id=1", "", 500, ""},
      {"GET", "/guide_export", "", 500, ""},
      {"GET", "/edge/", "", 200, R"({"protocol":"zelk-edge-v1"})"},
      {"GET", "/guide?channel_id=1&start=x", "", 422, ""},
      {"GET", "/guide?now&stop=1.5", "", 422, ""},
      {"GET", "/boxChannelList?mac=a", "", 422, ""},
      {"GET", "/categories", "", 422, ""},
      {"POST", "/session_renewal", R"({"username":7})", 422, ""},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    request.body = c.body;
    if (!c.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    const HttpReply reply = api->request(request);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (!c.answered.empty()) {
      EXPECT_EQ(reply.body, c.answered) << c.target;
    }
  }
  // The box channel list and the renewal report their failure on their own channels.
  bool box_error = false;
  for (const auto& line : api->logged()) box_error |= line.rfind("ERROR Exception detected: ", 0) == 0;
  EXPECT_TRUE(box_error);
  std::vector<std::string> printed = api->printed();
  EXPECT_EQ(printed.size(), 2u);  // the renewal and the category tree
}

}  // namespace
}  // namespace zelk::testing
