/*
 * Sends GET requests to one shared API instance and compares status, body, headers and the number
 * of printed or logged lines. Each test first seeds token documents with sset and catalogues,
 * lists and documents with vset, then makes its requests. Because the instance outlives a test,
 * SetUp empties the stores and the captured output, and tests that stop a store or rewrite the
 * edge configuration have to put it back. Search, list and category failures are checked through
 * printed(), metadata and catalogue feed failures through logged().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/broker/redis_client.h"
#include "app/json/json.h"
#include "tests/support/api_fixture.h"

namespace zelk::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// The headers of an answer without the ones the server adds to every answer, names in lower case.
Headers route_headers(const HttpReply& reply) {
  // The order of the answer is kept and vectors compare element by element, so a moved, repeated
  // or additional header fails a comparison just as a wrong value does.
  Headers out;
  for (const auto& [name, value] : reply.headers) {
    std::string lower = name;
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "content-length" || lower == "connection") continue;
    out.emplace_back(lower, value);
  }
  return out;
}

// Names are in lower case to match what route_headers returns; values are compared exactly,
// including the charset.
const Headers kFixedSet{{"cache-control", "max-age=0, no-cache"},
                        {"access-control-allow-origin", "*"},
                        {"access-control-allow-headers", "Accept, Content-Type, Authorization"},
                        {"access-control-allow-methods", "GET, PUT, POST, DELETE"},
                        {"content-type", "application/json; charset=utf-8"}};
// Expected for validation errors, for the metadata route's 404 and for every answer of
// /roku_catalog.
const Headers kJsonOnly{{"content-type", "application/json"}};

// Records are encoded twice: each is JSON inside a JSON string, and the array of those strings is
// serialised again.
std::string catalogue(const std::vector<std::string>& records) {
  json::array a;
  for (const std::string& r : records) a.emplace_back(json::string(r));
  return json::dumps(a);
}

std::string record(const std::string& id, const std::string& name, const std::string& title,
                   const std::string& synopsis = "") {
  return R"({"idmultimedia":)" + id + R"(,"name":")" + name + R"(","selling":{"price":9.90},"metadata":{)"
         R"("portuguesetitle":")" + title + R"(","originaltitle":")" + title +
         R"(","genres":[],"casts":[],"directors":[],"synopsis":")" + synopsis + R"("}})";
}

// How many GETs the store behind VBROKER has served so far.
long long vbroker_gets() {
  // The count is cumulative for the whole server, so callers compare two readings. INFO itself is
  // not a GET and leaves the number unchanged.
  const broker::BlockingRedisClient client(shared_api().store9().endpoint(0));
  const std::string info = client.command({"INFO", "commandstats"}).value_or("");
  const std::size_t at = info.find("cmdstat_get:calls=");
  // The server lists a command only once it has been called, so a missing entry means zero.
  if (at == std::string::npos) return 0;
  // 18 is the length of "cmdstat_get:calls="; stoll then stops at the comma that follows the
  // number.
  return std::stoll(info.substr(at + 18));
}

class VodRoutes : public ::testing::Test {
 protected:
  // Keys and output left by an earlier test would otherwise change which documents are found and
  // how many lines are counted.
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
  }
  static HttpReply get(const std::string& target, Headers headers = {}) {
    return shared_api().get(target, std::move(headers));
  }
};

// ---- catalog_search ----

TEST_F(VodRoutes, SearchChoosesTheCatalogueByTheTokenDocument) {
  // Both catalogues hold the same title under different names, so the name in the answer tells
  // which one was read.
  shared_api().vset("sanitized-vods", catalogue({record("1", "Sub", "Star")}));
  shared_api().vset("sanitized-tvods", catalogue({record("2", "Trans", "Star")}));
  struct Case {
    std::string svod;
    const char* name;
  };
  // svod is judged by truthiness, not by being a boolean: the non-empty text "false" and the list
  // [0] count as true, while 0, null, an empty text and an empty list count as false.
  const Case cases[] = {{"true", "Sub"},  {"1", "Sub"},     {R"("false")", "Sub"}, {"[0]", "Sub"},
                        {"false", "Trans"}, {"null", "Trans"}, {"0", "Trans"},      {R"("")", "Trans"},
                        {"[]", "Trans"}};
  for (const Case& c : cases) {
    shared_api().sset("tok", R"({"svod":)" + c.svod + "}");
    const HttpReply reply = get("/vod/search/sta?t=tok");
    EXPECT_EQ(reply.status, 200) << c.svod;
    // A three-letter term gets the title search, whose position is the plain integer offset, here
    // 0; the four-letter "star" further down gets the ranked search and 10.0.
    EXPECT_EQ(reply.body, std::string(R"({"vods":[{"name":")") + c.name + R"(","selling":{"price":9.9},"position":0}]})")
        << c.svod;
    EXPECT_EQ(route_headers(reply), kFixedSet);
  }
  EXPECT_TRUE(shared_api().printed().empty());
}

TEST_F(VodRoutes, SearchAnswersRankedItems) {
  shared_api().sset("tok", R"({"svod":true})");
  shared_api().vset("sanitized-vods",
                    catalogue({record("1", "Maxix", "Maxix", "A hacker enters the matrix."), record("2", "The Matrix", "The Matrix"),
                               record("3", "Animatrix", "Animatrix"), record("2", "Matrix Reloaded", "Matrix Reloaded"),
                               record("5", "Cab", "Cab"), record("6", "Abbey", "Abbey")}));
  const HttpReply ranked = get("/vod/search/MATRIX?t=tok");
  EXPECT_EQ(ranked.status, 200);
  // The position is a field base plus the offset divided by 1000. "matrix" starts at 3 in
  // "animatrix", giving 10.003, and at 20 in the synopsis of Maxix, giving 50 + 0.020 = 50.02.
  // Matrix Reloaded is missing because its id 2 was already seen.
  EXPECT_EQ(ranked.body,
            R"({"vods":[{"name":"Animatrix","selling":{"price":9.9},"position":10.003},)"
            R"({"name":"The Matrix","selling":{"price":9.9},"position":10.004},)"
            R"({"name":"Maxix","selling":{"price":9.9},"position":50.02}]})");
  // "ÀB" cleans to "ab": the title search, by offset.
  const HttpReply simple = get("/vod/search/%C3%80B?t=tok");
  EXPECT_EQ(simple.body, R"({"vods":[{"name":"Abbey","selling":{"price":9.9},"position":0},)"
                         R"({"name":"Cab","selling":{"price":9.9},"position":1}]})");
}

// Integers beyond 64 bits: `selling` comes back as written, and two ids that differ only past
// 64 bits are two ids, while an id equal to a double by value is the same id.
TEST_F(VodRoutes, SearchKeepsIntegersBeyond64BitsExact) {
  shared_api().sset("tok", R"({"svod":true})");
  // These records have no genres, casts or directors. The ranked search can still answer them
  // because the exact term matches the title before those lists are needed.
  const auto with_selling = [](const std::string& id, const std::string& name, const std::string& selling) {
    return R"({"idmultimedia":)" + id + R"(,"name":")" + name + R"(","selling":)" + selling +
           R"(,"metadata":{"portuguesetitle":"Star","originaltitle":"Star"}})";
  };
  // A and B differ in the last digit of a 23-digit id and would merge if ids were compared as
  // doubles. 1e20 equals the id of C exactly, so D is dropped as a duplicate.
  shared_api().vset("sanitized-vods",
                    catalogue({with_selling("12345678901234567890123", "A", "99999999999999999999"),
                               with_selling("12345678901234567890124", "B", "[18446744073709551616]"),
                               with_selling("100000000000000000000", "C", "1"), with_selling("1e20", "D", "2")}));
  const HttpReply reply = get("/vod/search/sta?t=tok");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"vods":[{"name":"A","selling":99999999999999999999,"position":0},)"
                        R"({"name":"B","selling":[18446744073709551616],"position":0},)"
                        R"({"name":"C","selling":1,"position":0}]})");
  // The same catalogue goes through the ranked search, so exact integers and duplicate ids are
  // checked on both search paths.
  EXPECT_EQ(get("/vod/search/star?t=tok").body,
            R"({"vods":[{"name":"A","selling":99999999999999999999,"position":10.0},)"
            R"({"name":"B","selling":[18446744073709551616],"position":10.0},)"
            R"({"name":"C","selling":1,"position":10.0}]})");
}

TEST_F(VodRoutes, SearchOutcomes) {
  shared_api().sset("tok", R"({"svod":false})");
  shared_api().sset("no-svod", R"({"other":1})");
  shared_api().sset("not-json", "{");
  shared_api().sset("bad-catalogue", R"({"svod":1})");
  shared_api().vset("sanitized-tvods", catalogue({record("1", "One", "One")}));
  // Neither element is usable: the first holds a record without metadata and the second is a
  // number instead of a text.
  shared_api().vset("sanitized-vods", R"(["{\"idmultimedia\":1}", 5])");
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    std::size_t printed;
  };
  // No record contains a q, so the answer is an empty list; what counts is that a path segment of
  // 6000 characters is answered normally.
  const std::string long_term(6000, 'q');
  // The first three terms clean to nothing and are answered 200 with an unknown token and no
  // printed line, so the empty term has to be settled before the token document is required. For
  // other terms a missing or unusable document gives 404 with the body null and one printed line,
  // still with the fixed headers.
  const Case cases[] = {
      {"a term of removed characters, unknown token", "/vod/search/...?t=unknown", 200, R"({"vods":[]})", 0},
      {"a term that folds away", "/vod/search/%E2%82%AC%E2%82%AC?t=unknown", 200, R"({"vods":[]})", 0},
      {"invalid UTF-8 folds away", "/vod/search/%FF%FE?t=unknown", 200, R"({"vods":[]})", 0},
      {"no token document", "/vod/search/one?t=unknown", 404, "null", 1},
      {"token document without svod", "/vod/search/one?t=no-svod", 404, "null", 1},
      {"token document not JSON", "/vod/search/one?t=not-json", 404, "null", 1},
      {"a catalogue element that is no text", "/vod/search/one?t=bad-catalogue", 404, "null", 1},
      {"nothing found", "/vod/search/zzzz?t=tok", 200, R"({"vods":[]})", 0},
      {"a long term", "/vod/search/" + long_term + "?t=tok", 200, R"({"vods":[]})", 0},
      {"a slash inside one segment", "/vod/search/o%2Fn?t=tok", 200, R"({"vods":[]})", 0},
      // A line feed splits the term into two short words: the empty word pattern matches all.
      {"control characters", "/vod/search/o%0A%00e?t=tok", 200,
       R"({"vods":[{"name":"One","selling":{"price":9.9},"position":15.0}]})", 0},
      {"an empty token is a token", "/vod/search/one?t=", 404, "null", 1},
  };
  for (const Case& c : cases) {
    // The expected count is per request, so lines from the previous case must be gone.
    shared_api().clear_output();
    const HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(route_headers(reply), kFixedSet) << c.name;
    EXPECT_EQ(shared_api().printed().size(), c.printed) << c.name;
    // No entry may contain a line feed, so the count above really is a count of lines.
    for (const std::string& line : shared_api().printed()) EXPECT_EQ(line.find('\n'), std::string::npos);
  }

  // An absent t is a validation error with its own body and headers, unlike the empty t above,
  // which is looked up and ends in 404.
  const HttpReply missing = get("/vod/search/one");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"({"detail":[{"type":"missing","loc":["query","t"],"msg":"Field required","input":null}]})");
  EXPECT_EQ(route_headers(missing), kJsonOnly);
  // An empty term segment gives 404, not the empty result that a term of removed characters gets.
  EXPECT_EQ(get("/vod/search/?t=tok").status, 404);
}

TEST_F(VodRoutes, SearchWithTheStoreDown) {
  shared_api().sset("tok", R"({"svod":true})");
  shared_api().store9().stop();
  const HttpReply reply = get("/vod/search/star?t=tok");
  // The store is started again right after the request, before the expectations, because the
  // following tests use the same one.
  shared_api().store9().start();
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(shared_api().printed().size(), 1u);
}

// ---- vod_watch_list ----

TEST_F(VodRoutes, ProfileListAnsweredAsOneText) {
  shared_api().vset("profile:dom:a@b.c:1:list", "[1,2]");
  // An empty list text and an absent key must stay distinguishable: the first is answered as an
  // empty JSON string, the second as null.
  shared_api().vset("profile:dom:a@b.c:2:list", "");
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    std::string body;
  };
  // The profile number is parsed as an integer before the key is built, so 01 and " 1.0" both read
  // the key of profile 1, while 1.5 is refused. Header names match in any letter case. When path
  // and header are both wrong, one answer reports both, the path error first.
  const Case cases[] = {
      {"stored JSON is a text", "/vod/list/a@b.c/1", {{"domain", "dom"}}, 200, R"("[1,2]")"},
      {"01 reads profile 1", "/vod/list/a@b.c/01", {{"Domain", "dom"}}, 200, R"("[1,2]")"},
      {"lax integer", "/vod/list/a@b.c/%201.0", {{"DOMAIN", "dom"}}, 200, R"("[1,2]")"},
      {"empty text", "/vod/list/a@b.c/2", {{"domain", "dom"}}, 200, R"("")"},
      {"no such list", "/vod/list/a@b.c/3", {{"domain", "dom"}}, 200, "null"},
      {"no domain header", "/vod/list/a@b.c/1", {}, 422,
       R"({"detail":[{"type":"missing","loc":["header","domain"],"msg":"Field required","input":null}]})"},
      {"profile number not an integer", "/vod/list/a@b.c/1.5", {{"domain", "dom"}}, 422,
       R"({"detail":[{"type":"int_parsing","loc":["path","profile_number"],)"
       R"("msg":"Input should be a valid integer, unable to parse string as an integer","input":"1.5"}]})"},
      {"both", "/vod/list/a@b.c/x", {}, 422,
       R"({"detail":[{"type":"int_parsing","loc":["path","profile_number"],)"
       R"("msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},)"
       R"({"type":"missing","loc":["header","domain"],"msg":"Field required","input":null}]})"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // Validation errors do not carry the cache and cross-origin headers of the successful answers.
    EXPECT_EQ(route_headers(reply), c.status == 200 ? kFixedSet : kJsonOnly) << c.name;
  }
  // An absent list is an ordinary result, so even the null answer prints nothing.
  EXPECT_TRUE(shared_api().printed().empty());

  shared_api().store9().stop();
  const HttpReply down = get("/vod/list/a@b.c/1", {{"domain", "dom"}});
  shared_api().store9().start();
  EXPECT_EQ(down.status, 200);
  // With the store down the body is a real empty array, neither a text nor null, and the status
  // stays 200; only the printed line shows the failure.
  EXPECT_EQ(down.body, "[]");
  EXPECT_EQ(shared_api().printed().size(), 1u);
}

// ---- vod_category_list ----

TEST_F(VodRoutes, CategoriesWithTheWatchingListFilled) {
  shared_api().sset("tok", R"({"svod":1})");
  shared_api().sset("tvod", R"({"svod":0})");
  shared_api().vset("vod-category-list",
                    R"([{"theme":"watching","vods":[0]},{"theme":"movies","vods":[1]},{"title":"W","theme":"watching"}])");
  shared_api().vset("vod-category-list-tvod", R"([{"theme":"rentals"}])");
  // The key holds 01 exactly as it stands in the path; this route does not turn it into 1. Ids are
  // compared by value when duplicates are removed: 7.0 equals 7, so n 3 is dropped, while null and
  // the text "7" are kept.
  shared_api().vset("profile:dom:a@b.c:01:watching",
                    R"([{"idMultimedia":7,"n":1},{"idMultimedia":null,"n":2},{"idMultimedia":7.0,"n":3},{"idMultimedia":"7","n":4}])");
  // None takes the place of the domain when the header is absent. The list exists but is empty,
  // which differs from having no list.
  shared_api().vset("profile:None:a@b.c:1:watching", "[]");
  const std::string filled = R"([{"idMultimedia":7,"n":1},{"idMultimedia":null,"n":2},{"idMultimedia":"7","n":4}])";
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string body;
    std::size_t printed;
  };
  // In a filled category an existing vods member is replaced in place and a missing one is
  // appended. An empty watching list keeps the categories with an empty vods, whereas no list
  // removes them and prints a line; that case asks for profile 1, but only 01 is stored for dom.
  const Case cases[] = {
      {"filled, the profile number as received", "/vod/categories/a@b.c/01?t=tok", {{"domain", "dom"}},
       R"([{"theme":"watching","vods":)" + filled + R"(},{"theme":"movies","vods":[1]},{"title":"W","theme":"watching","vods":)" +
           filled + "}]",
       0},
      {"no Domain header reads None", "/vod/categories/a@b.c/1?t=tok", {},
       R"([{"theme":"watching","vods":[]},{"theme":"movies","vods":[1]},{"title":"W","theme":"watching","vods":[]}])", 0},
      {"no watching list: watching categories left out", "/vod/categories/a@b.c/1?t=tok", {{"Domain", "dom"}},
       R"([{"theme":"movies","vods":[1]}])", 1},
      {"transactional list", "/vod/categories/a@b.c/01?t=tvod", {{"Domain", "dom"}}, R"([{"theme":"rentals"}])", 0},
      {"no token document", "/vod/categories/a@b.c/01?t=nobody", {{"Domain", "dom"}}, "[]", 1},
  };
  for (const Case& c : cases) {
    shared_api().clear_output();
    // Read directly before the request, after all seeding, so that the difference covers this
    // request alone.
    const long long gets_before = vbroker_gets();
    const HttpReply reply = get(c.target, c.headers);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(route_headers(reply), kFixedSet) << c.name;
    EXPECT_EQ(shared_api().printed().size(), c.printed) << c.name;
    // Without a token document the route must answer before it reads anything from this store. The
    // check is tied to the case's name, so renaming the case would silently switch it off.
    if (std::string(c.name) == "no token document") {
      EXPECT_EQ(vbroker_gets(), gets_before) << c.name;
    }
  }

  // A category without theme fails the request, readable watching list or not.
  shared_api().vset("vod-category-list", R"([{"theme":"watching"},{"title":"no theme"}])");
  // dom has a watching list for 01 and elsewhere has none, so the missing theme is met both while
  // categories are filled and while they are left out.
  for (const char* domain : {"dom", "elsewhere"}) {
    shared_api().clear_output();
    const HttpReply reply = get("/vod/categories/a@b.c/01?t=tok", {{"domain", domain}});
    EXPECT_EQ(reply.status, 500) << domain;
    EXPECT_EQ(reply.body, "Internal Server Error") << domain;
    EXPECT_EQ(shared_api().printed().size(), 1u) << domain;
  }
  // The token parameter is required, whereas the domain header may be absent.
  EXPECT_EQ(get("/vod/categories/a@b.c/01").status, 422);
}

// ---- vod_profile_metadata ----

TEST_F(VodRoutes, MetadataWithPlaylistAndResumePositions) {
  shared_api().vset("vod:v1", R"({"name":"abc","idMultimedia":null,"year":2001})");
  // The list is stored under 7 and requested as 007: unlike the categories route, this one uses
  // the parsed integer in the key.
  shared_api().vset("profile:dom:a@b.c:7:watching", R"([{"name":"v1","time":30},{"name":"v1","time":95}])");
  shared_api().vset("vod:s1", R"({"name":"ser","idMultimedia":5,"seasons":{"1":{"a":{"name":"e1"},"b":{"name":"e2"},)"
                              R"("c":{"name":"e3"}},"2":{"a":{"name":"e4"},"b":{"name":"e5"},"c":{"name":"e6"}}}})");
  // This list also holds v1, with time 3 instead of 95, so the resume position in an answer shows
  // which key was read.
  shared_api().vset("profile:None:a@b.c:1:watching", R"([{"name":"e5","time":12},{"name":"v1","time":3}])");

  HttpReply reply = get("/vod/metadata/a@b.c/007/v1", {{"domain", "dom"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"name":"abc","idMultimedia":null,"year":2001,"playlist":"/media/v/abc/a/playlist.m3u8?vod=abc","watching_time":95})");
  EXPECT_EQ(route_headers(reply), kFixedSet);

  reply = get("/vod/metadata/a@b.c/1/v1");  // no domain header: the None key
  EXPECT_EQ(reply.body,
            R"({"name":"abc","idMultimedia":null,"year":2001,"playlist":"/media/v/abc/a/playlist.m3u8?vod=abc","watching_time":3})");

  // A series of six episodes: one read of the document and one of the list per episode.
  const long long before = vbroker_gets();
  reply = get("/vod/metadata/a@b.c/1/s1");
  // One GET for the document and six for the episodes e1 to e6 make 7. Reading the list once per
  // series would change this number.
  EXPECT_EQ(vbroker_gets() - before, 7);
  EXPECT_EQ(reply.status, 200);
  // A series gets a watching_time in each episode but none at the top level; only e5 is in the
  // list, so the others get 0.
  EXPECT_EQ(reply.body,
            R"({"name":"ser","idMultimedia":5,"seasons":{"1":{"a":{"name":"e1","watching_time":0},)"
            R"("b":{"name":"e2","watching_time":0},"c":{"name":"e3","watching_time":0}},"2":{"a":{"name":"e4","watching_time":0},)"
            R"("b":{"name":"e5","watching_time":12},"c":{"name":"e6","watching_time":0}}},)"
            R"("playlist":"/media/v/ser/a/playlist.m3u8?vod=ser"})");
  EXPECT_TRUE(shared_api().logged().empty());
}

TEST_F(VodRoutes, MetadataFailures) {
  // The id 0 is not null, so the document counts as a series and its missing seasons turn into a
  // 404.
  shared_api().vset("vod:series-without-seasons", R"({"name":"x","idMultimedia":0})");
  shared_api().vset("vod:nameless", R"({"idMultimedia":null})");
  shared_api().vset("vod:not-json", "{");
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    std::size_t warnings;
  };
  // None of these requests sends a domain header, which is no error here. The nameless title has
  // no watching list either, and still answers 200 with time 0 and without a warning.
  const Case cases[] = {
      {"no document", "/vod/metadata/a@b.c/1/none", 404, R"({"detail":"Not Found"})", 1},
      {"document not JSON", "/vod/metadata/a@b.c/1/not-json", 404, R"({"detail":"Not Found"})", 1},
      {"series without seasons", "/vod/metadata/a@b.c/1/series-without-seasons", 404, R"({"detail":"Not Found"})", 1},
      {"no name: no playlist", "/vod/metadata/a@b.c/1/nameless", 200, R"({"idMultimedia":null,"watching_time":0})", 0},
      {"profile number not an integer", "/vod/metadata/a@b.c/one/nameless", 422,
       R"({"detail":[{"type":"int_parsing","loc":["path","profile_number"],)"
       R"("msg":"Input should be a valid integer, unable to parse string as an integer","input":"one"}]})",
       0},
  };
  for (const Case& c : cases) {
    shared_api().clear_output();
    const HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(route_headers(reply), c.status == 200 ? kFixedSet : kJsonOnly) << c.name;
    const Lines logged = shared_api().logged();
    EXPECT_EQ(logged.size(), c.warnings) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    for (const std::string& record : logged) EXPECT_EQ(record.rfind("WARNING ", 0), 0u) << record;
  }
}

// ---- roku_catalog ----

class RokuCatalog : public VodRoutes {
 protected:
  // edge.yml belongs to the shared instance, and the tests here overwrite or delete it; without
  // this the next test would find the last case's file, or none.
  void TearDown() override { write_edge("- domain:\n    - edge.example.net\n    - edge2.example.net\n"); }
  // The temporary stream truncates or creates the file and closes it at the end of the statement,
  // so the text is completely written before the next request.
  static void write_edge(const std::string& text) { std::ofstream(shared_api().confs_dir() + "/edge.yml") << text; }
};

TEST_F(RokuCatalog, PlaceholderReplacedByTheNodesHostName) {
  // The first request relies on an edge.yml already being in place, with edge.example.net as its
  // first host.
  shared_api().vset("roku-catalog", R"({"url": "http://provider_url/a", "list": ["provider_url", "provider_urlx"], "n": 1.50})");
  const HttpReply reply = get("/roku_catalog?anything=1");
  EXPECT_EQ(reply.status, 200);
  // The replacement works on the text, not on whole values: provider_urlx becomes the host name
  // followed by x. The result is then parsed and serialised again, which drops the spaces and
  // turns 1.50 into 1.5.
  EXPECT_EQ(reply.body, R"({"url":"http://edge.example.net/a","list":["edge.example.net","edge.example.netx"],"n":1.5})");
  EXPECT_EQ(route_headers(reply), kJsonOnly);

  // The edge configuration is read at every request.
  write_edge("- domain: [other.example.org]\n");
  EXPECT_EQ(get("/roku_catalog").body, R"({"url":"http://other.example.org/a","list":["other.example.org","other.example.orgx"],"n":1.5})");

  // Integers beyond 64 bits come back as written.
  shared_api().vset("roku-catalog", R"({"id": 99999999999999999999, "ids": [-18446744073709551616]})");
  EXPECT_EQ(get("/roku_catalog").body, R"({"id":99999999999999999999,"ids":[-18446744073709551616]})");
  EXPECT_TRUE(shared_api().logged().empty());
}

TEST_F(RokuCatalog, FailuresAnswer404WithTheMessage) {
  // The same message is expected in the answer's body and as the first logged line, so both
  // comparisons build on this one constant.
  const std::string message = "Erro ao buscar lista de vods da roku-catalog.";
  const std::string body = R"({"detail":{"message":")" + message + R"("}})";
  struct Case {
    const char* name;
    std::optional<std::string> edge;  // none: no file
    std::optional<std::string> feed;  // none: no key
  };
  // The unquoted 123 is a YAML integer, not a text, and is refused as a host name. In the last
  // case the host a"b turns the feed into {"u":"a"b"}, which no longer parses, so the parsing has
  // to come after the replacement.
  const Case cases[] = {
      {"no feed", "- domain: [h]\n", std::nullopt},
      {"empty domain", "- domain: []\n", "{}"},
      {"no edge file", std::nullopt, "{}"},
      {"numeric host", "- domain: [123]\n", "{}"},
      {"not JSON once replaced", "- domain: ['a\"b']\n", R"({"u":"provider_url"})"},
  };
  for (const Case& c : cases) {
    shared_api().flush();
    shared_api().clear_output();
    // The result is ignored because the file may already be absent, as it is after the case
    // without an edge file.
    std::remove((shared_api().confs_dir() + "/edge.yml").c_str());
    if (c.edge) write_edge(*c.edge);
    if (c.feed) shared_api().vset("roku-catalog", *c.feed);
    const HttpReply reply = get("/roku_catalog");
    EXPECT_EQ(reply.status, 404) << c.name;
    EXPECT_EQ(reply.body, body) << c.name;
    EXPECT_EQ(route_headers(reply), kJsonOnly) << c.name;
    const Lines logged = shared_api().logged();
    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(logged.size(), 2u) << c.name;
    EXPECT_EQ(logged[0], "ERROR " + message) << c.name;
    // The second line depends on the cause of the failure, so only its level is checked.
    EXPECT_EQ(logged[1].rfind("ERROR ", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zelk::testing
