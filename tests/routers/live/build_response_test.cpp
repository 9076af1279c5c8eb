/*
 * Checks the two ways these routes build a response. JsonResponseBuilder encodes a JSON value and
 * adds a fixed header set plus the media type it was constructed with, while cache_response passes
 * text through unencoded with a Cache-Control header alone. The tests call both directly, with no
 * server or store.
 */
#include "app/routers/build_response.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::routers::live {
namespace {

using Headers = http::HeaderList;

// Order matters: the result is compared as a whole list, so Content-Type has to come last.
Headers fixed_and(const std::string& content_type) {
  return {{"Cache-Control", "max-age=0, no-cache"},
          {"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", "Accept, Content-Type, Authorization"},
          {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE"},
          {"Content-Type", content_type}};
}

TEST(BuildResponse, WritesTheBodyAsJsonWithTheFixedSetAndTheModulesType) {
  struct Case {
    const char* name;
    json::value body;
    unsigned status;
    std::string written;
  };
  // The last row fails if the encoder sorts members or writes 1.0 as 1.
  const Case cases[] = {
      {"no body", nullptr, 200, "null"},
      {"status alone", nullptr, 428, "null"},
      {"empty list", json::array{}, 200, "[]"},
      {"empty mapping", json::object{}, 200, "{}"},
      {"text", "é\n\x01", 200, "\"é\\n\\u0001\""},
      {"members in order", json::parse(R"({"b":1.0,"a":[true,null]})"), 200, R"({"b":1.0,"a":[true,null]})"},
  };
  for (const char* media_type : {"application/json", "application/json; charset=utf-8"}) {
    const JsonResponseBuilder build_response{media_type};
    for (const Case& c : cases) {
      const http::Response response = build_response(c.body, c.status);
      EXPECT_EQ(response.status, c.status) << c.name;
      EXPECT_EQ(response.body, c.written) << c.name;
      EXPECT_EQ(response.headers, fixed_and(media_type)) << c.name;
    }
  }
  // Omitted arguments mean a null body and status 200.
  const JsonResponseBuilder build_response{"application/json"};
  EXPECT_EQ(build_response().body, "null");
  EXPECT_EQ(build_response().status, 200u);
}

TEST(BuildResponse, EachAnswerOwnsItsHeaders) {
  const JsonResponseBuilder build_response{"application/json"};
  http::Response first = build_response();
  first.headers.emplace_back("X-Extra", "1");
  // If responses shared one header list, this write would show up in the next response or in
  // kFixedResponseHeaders.
  first.headers[0].second = "changed";
  EXPECT_EQ(build_response().headers, fixed_and("application/json"));
  EXPECT_EQ(kFixedResponseHeaders[0].second, "max-age=0, no-cache");
}

TEST(BuildResponse, RefusesANonFiniteNumber) {
  const JsonResponseBuilder build_response{"application/json"};
  // 1E400 is beyond the range of a double. The parser has to let it through, because the error
  // expected here is the encoder's.
  EXPECT_THROW(build_response(json::parse("[1E400]")), json::EncodeError);
}

TEST(CacheResponse, CacheTimeFollowsTheStatus) {
  EXPECT_EQ(cache_response("x").headers, (Headers{{"Cache-Control", "max-age=10"}}));
  EXPECT_EQ(cache_response("", 428).headers, (Headers{{"Cache-Control", "max-age=0, no-cache"}}));
  EXPECT_EQ(cache_response("", 428).body, "");
}

}  // namespace
}  // namespace zelk::routers::live
