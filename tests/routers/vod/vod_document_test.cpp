/*
 * Runs amend_vod_document on JSON literals and compares the whole re-serialised document, so
 * member order and number formatting belong to each expectation. A counting reader supplies the
 * watching list, which lets the tests check how often it is read as well as what comes out. A null
 * idMultimedia takes the single-title path with one read; a non-null one walks seasons and
 * episodes with one read per episode. Trouble with the list still yields a watching_time, whereas
 * a document of the wrong shape throws.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/json/json.h"
#include "app/routers/vod/vod_document.h"
#include "tests/support/run_sync.h"

namespace zelk::routers::vod {
namespace {

// A watching list reader that counts its reads.
struct Reader {
  // Handed over unparsed, so a case can supply broken JSON; nullopt stands for no stored list.
  std::optional<std::string> text;
  int reads = 0;
  bool fails = false;
  // The coroutine reaches the members through the captured pointer, so the Reader must stay alive
  // and in place until the run ends. The read is counted before the throw, so a failing read
  // counts too.
  WatchingListReader fn() {
    return [this]() -> boost::asio::awaitable<std::optional<std::string>> {
      ++reads;
      if (fails) throw std::runtime_error("store down");
      co_return text;
    };
  }
};

// The reader is taken by reference because the caller inspects its count afterwards; a copy would
// keep the count to itself.
std::string amended(std::string_view document, std::string_view vod_id, Reader& reader) {
  json::value doc = json::parse(document);
  zelk::testing::run_sync(amend_vod_document(doc, vod_id, reader.fn()));
  return json::dumps(doc);
}

TEST(AmendVodDocument, SingleTitle) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> watching;
    std::string expected;
  };
  // The list is scanned in order and a later match replaces an earlier one: 30, then 95 gives 95.
  // An element without a name ends the scan but keeps what was found, so 12 stays and the 40
  // behind it is not reached.
  const Case cases[] = {
      {"no watching list", R"({"name":"abc","idMultimedia":null})", std::nullopt,
       R"({"name":"abc","idMultimedia":null,"playlist":"/media/v/abc/a/playlist.m3u8?vod=abc","watching_time":0})"},
      {"last match wins", R"({"name":"n","idMultimedia":null})",
       R"([{"name":"v1","time":30},{"name":"other","time":1},{"name":"v1","time":95}])",
       R"({"name":"n","idMultimedia":null,"playlist":"/media/v/n/a/playlist.m3u8?vod=n","watching_time":95})"},
      {"matched on the requested id, not the name", R"({"name":"v1x","idMultimedia":null})",
       R"([{"name":"v1x","time":30}])",
       R"({"name":"v1x","idMultimedia":null,"playlist":"/media/v/v1x/a/playlist.m3u8?vod=v1x","watching_time":0})"},
      {"a failure stops the scan", R"({"idMultimedia":null})",
       R"([{"name":"v1","time":12},{"time":5},{"name":"v1","time":40}])", R"({"idMultimedia":null,"watching_time":12})"},
      {"time copied as stored", R"({"idMultimedia":null})", R"([{"name":"v1","time":{"s":1.50}}])",
       R"({"idMultimedia":null,"watching_time":{"s":1.5}})"},
      {"a name that is no text never matches", R"({"idMultimedia":null})", R"([{"name":1,"time":3}])",
       R"({"idMultimedia":null,"watching_time":0})"},
      {"stored members overwritten in place", R"({"watching_time":5,"playlist":"old","name":"x","idMultimedia":null})",
       R"([])", R"({"watching_time":0,"playlist":"/media/v/x/a/playlist.m3u8?vod=x","name":"x","idMultimedia":null})"},
      {"a list that is not an array", R"({"idMultimedia":null})", R"({"name":"v1","time":3})",
       R"({"idMultimedia":null,"watching_time":0})"},
      {"not JSON", R"({"idMultimedia":null})", "[", R"({"idMultimedia":null,"watching_time":0})"},
  };
  for (const Case& c : cases) {
    Reader reader{c.watching};
    EXPECT_EQ(amended(c.document, "v1", reader), c.expected) << c.name;
    EXPECT_EQ(reader.reads, 1) << c.name;
  }
  // A reader that throws gives the same result as an absent list: 0, with no exception leaving the
  // call.
  Reader failing{std::nullopt, 0, true};
  EXPECT_EQ(amended(R"({"idMultimedia":null})", "v1", failing), R"({"idMultimedia":null,"watching_time":0})");
}

TEST(AmendVodDocument, SeriesReadsTheListForEveryEpisode) {
  Reader reader{R"([{"name":"e1","time":10},{"name":"e5","time":50},{"name":"e1","time":11}])"};
  // An idMultimedia of 0 is not null, so this is a series. Of the two entries for e1 the later
  // one, 11, wins; the 1 stored in e5 is overwritten by 50; the playlist is appended after
  // seasons.
  const std::string series = R"({"name":"s","idMultimedia":0,"seasons":{"1":{"a":{"name":"e1"},"b":{"name":"e2"},)"
                             R"("c":{"name":"e3"}},"2":{"a":{"name":"e4"},"b":{"name":"e5","watching_time":1},)"
                             R"("c":{"name":"e6"}}}})";
  EXPECT_EQ(amended(series, "s", reader),
            R"({"name":"s","idMultimedia":0,"seasons":{"1":{"a":{"name":"e1","watching_time":11},)"
            R"("b":{"name":"e2","watching_time":0},"c":{"name":"e3","watching_time":0}},)"
            R"("2":{"a":{"name":"e4","watching_time":0},"b":{"name":"e5","watching_time":50},)"
            R"("c":{"name":"e6","watching_time":0}}},"playlist":"/media/v/s/a/playlist.m3u8?vod=s"})");
  EXPECT_EQ(reader.reads, 6);

  // An episode without name fails its own scan only; an undecodable list leaves every episode at 0.
  Reader list{R"([{"name":"e2","time":7}])"};
  // Without a name at the top level no playlist is added, and false still selects the series path.
  EXPECT_EQ(amended(R"({"idMultimedia":false,"seasons":{"1":{"a":{"x":1},"b":{"name":"e2"}}}})", "s", list),
            R"({"idMultimedia":false,"seasons":{"1":{"a":{"x":1,"watching_time":0},"b":{"name":"e2","watching_time":7}}}})");
  Reader broken{"not json"};
  EXPECT_EQ(amended(R"({"idMultimedia":"s","seasons":{"1":{"a":{"name":"e2"}}}})", "s", broken),
            R"({"idMultimedia":"s","seasons":{"1":{"a":{"name":"e2","watching_time":0}}}})");
  Reader empty{"[]"};
  // The read happens per episode, so a season without episodes causes none.
  EXPECT_EQ(amended(R"({"idMultimedia":1,"seasons":{"1":{}}})", "s", empty), R"({"idMultimedia":1,"seasons":{"1":{}}})");
  EXPECT_EQ(empty.reads, 0);
}

TEST(AmendVodDocument, FailuresThatEndTheRequest) {
  for (const char* bad : {
           R"([1])",                                          // not an object
           R"({"name":"x"})",                                 // no idMultimedia
           R"({"idMultimedia":0})",                           // a series without seasons
           R"({"idMultimedia":0,"seasons":[]})",              // seasons not an object
           R"({"idMultimedia":0,"seasons":{"1":[]}})",        // a season not an object
           R"({"idMultimedia":0,"seasons":{"1":{"a":5}}})",   // an episode not an object
       }) {
    Reader reader{"[]"};
    // Parsing stands outside the expectation: a typo in a literal would fail the test instead of
    // passing as the expected exception.
    json::value doc = json::parse(bad);
    EXPECT_ANY_THROW(zelk::testing::run_sync(amend_vod_document(doc, "v", reader.fn()))) << bad;
  }
}

}  // namespace
}  // namespace zelk::routers::vod
