#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "tests/routers/live/live_test_util.h"
#include "tests/routers/live/time_zone.h"

namespace zelk::testing {
namespace {

// 2024-03-05 00:00:00 UTC.
constexpr std::int64_t kMidnightUtc = 1709596800;

std::string entry(const std::string& title, const std::string& start, const std::string& stop) {
  return R"({"title":")" + title + R"(","start":")" + start + R"(","stop":")" + stop + R"(","x":1.0})";
}

// The titles of a guide answer, in order.
std::vector<std::string> titles(const HttpReply& reply) {
  std::vector<std::string> out;
  const json::value answer = json::parse(reply.body);
  for (const auto& e : answer.as_array()) out.emplace_back(e.at("title").as_string());
  return out;
}

// The epoch of a wall-clock time of 2024-03-05 in the zone of the run.
std::string local_epoch(int hour, int minute, int second = 0) {
  return std::to_string(kMidnightUtc + hour * 3600 + minute * 60 + second - zone_offset());
}

using Titles = std::vector<std::string>;

class Guide : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
    shared_api().set_now_us(kNowEpoch * 1000000);
  }
  void TearDown() override { shared_api().set_now_us(kNowEpoch * 1000000); }
};

// Which query selects which mode: now and next, window, from a start, or the whole list.
TEST_F(Guide, QuerySelectsTheMode) {
  // Local texts: "run" runs at the window bounds below; "later" starts after them.
  shared_api().gset("guide:c1", "[" + entry("early", "2024-03-05 08:00:00", "2024-03-05 09:00:00") + "," +
                                    entry("run", "2024-03-05 10:00:00", "2024-03-05 11:00:00") + "," +
                                    entry("later", "2024-03-05 12:00:00", "2024-03-05 13:00:00") + "]");
  const std::string window = "start=" + local_epoch(10, 30) + "&stop=" + local_epoch(11, 30);
  struct Case {
    std::string query;
    int status;
    Titles taken;
  };
  const Titles all{"early", "run", "later"};
  const Case cases[] = {
      {window, 200, {"run"}},
      {"start=" + local_epoch(10, 30), 200, {"run", "later"}},
      {"start=0", 200, all},
      {"start=%2B" + local_epoch(10, 30) + ".0", 200, {"run", "later"}},
      {"stop=" + local_epoch(10, 30), 200, all},
      {"", 200, all},
      // The clock's UTC time (21:00) is after every stored text: nothing runs now.
      {"now", 200, {}},
      {"now=0&" + window, 200, {}},
      {"%6Eow=false", 200, {}},
      {"now=&start=1&stop=2", 200, {}},
      {"start=x", 422, {}},
      {"now&start=x", 422, {}},
      {"start=", 422, {}},
      {"stop=1.5", 422, {}},
      {"start=0x10", 422, {}},
  };
  for (const Case& c : cases) {
    const HttpReply reply = shared_api().get("/guide?channel_id=c1&" + c.query);
    ASSERT_EQ(reply.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(titles(reply), c.taken) << c.query;
      EXPECT_EQ(route_headers(reply), fixed_set_and("application/json; charset=utf-8")) << c.query;
    } else {
      EXPECT_EQ(route_headers(reply), only_content_type("application/json")) << c.query;
    }
  }
  EXPECT_TRUE(shared_api().logged().empty());
}

// Window bounds are local times; every comparison is strict.
TEST_F(Guide, WindowTakesProgrammesStrictlyInsideOrAcrossItsStart) {
  shared_api().gset("guide:c1", "[" + entry("p", "2024-03-05 10:00:00", "2024-03-05 11:00:00") + "]");
  struct Case {
    std::string start, stop;
    bool taken;
  };
  const Case cases[] = {
      {local_epoch(10, 0), local_epoch(12, 0), false},  // starts at the window start
      {local_epoch(10, 30), local_epoch(12, 0), true},  // window start inside it
      {local_epoch(9, 0), local_epoch(10, 0), false},   // window stop at its start
      {local_epoch(9, 0), local_epoch(10, 0, 1), true},
      {local_epoch(11, 0), local_epoch(12, 0), false},  // window start at its stop
  };
  for (const Case& c : cases) {
    const HttpReply reply = shared_api().get("/guide?channel_id=c1&start=" + c.start + "&stop=" + c.stop);
    EXPECT_EQ(titles(reply), c.taken ? Titles{"p"} : Titles{}) << c.start << " " << c.stop;
  }
}

// The now mode takes each running entry and the one after it, reading the texts as UTC.
TEST_F(Guide, NowTakesTheRunningEntriesAndTheNextOne) {
  // Running at the clock's 21:00:00 UTC, or not.
  const auto running = [](const char* t) { return entry(t, "2024-03-05 20:30:00", "2024-03-05 21:30:00"); };
  const auto idle = [](const char* t) { return entry(t, "2024-03-05 22:00:00", "2024-03-05 23:00:00"); };
  struct Case {
    std::vector<bool> runs;  // A, B, C, D
    Titles answer;
  };
  const Case cases[] = {
      {{false, true, false, false}, {"B", "C"}},
      {{true, false, false, false}, {"A", "B"}},
      {{false, false, false, true}, {"D"}},
      {{false, false, false, false}, {}},
      {{false, true, true, false}, {"B", "C"}},
      {{true, false, true, false}, {"A", "B", "C", "D"}},
  };
  for (const Case& c : cases) {
    std::string list = "[";
    const char* names[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) list += std::string(i ? "," : "") + (c.runs[i] ? running(names[i]) : idle(names[i]));
    shared_api().gset("guide:c1", list + "]");
    EXPECT_EQ(titles(shared_api().get("/guide?channel_id=c1&now")), c.answer);
  }

  // A programme that starts or stops exactly now does not run; a fraction of a second counts.
  shared_api().gset("guide:c1", "[" + entry("ends", "2024-03-05 20:00:00", "2024-03-05 21:00:00") + "," +
                                    entry("starts", "2024-03-05 21:00:00", "2024-03-05 22:00:00") + "]");
  EXPECT_EQ(titles(shared_api().get("/guide?channel_id=c1&now")), Titles{});
  shared_api().set_now_us(kNowEpoch * 1000000 + 500000);
  EXPECT_EQ(titles(shared_api().get("/guide?channel_id=c1&now")), Titles{"starts"});
}

// The now mode reads the texts as UTC, the window as local time: they agree only in UTC.
TEST_F(Guide, NowModeAndWindowReadTheSameTextsInDifferentZones) {
  // Runs at 21:00 UTC read as UTC; at 21:00 UTC read as local time only where local is UTC.
  shared_api().gset("guide:c1", "[" + entry("p", "2024-03-05 20:30:00", "2024-03-05 21:30:00") + "]");
  const std::string now_epoch = std::to_string(kNowEpoch);
  EXPECT_EQ(titles(shared_api().get("/guide?channel_id=c1&now")), Titles{"p"});
  EXPECT_EQ(titles(shared_api().get("/guide?channel_id=c1&start=" + now_epoch)),
            zone_offset() == 0 ? Titles{"p"} : Titles{});
}

// What a stored value gives in each mode.
TEST_F(Guide, StoredValuesAndKeys) {
  struct Case {
    const char* name;
    std::string target;
    std::string key;
    std::optional<std::string> stored;
    int status;
    std::string body;  // checked when not empty
  };
  const std::string from_start = "/guide?channel_id=c1&start=0";
  const std::string lacking_stop = R"([{"title":"a","start":"2024-03-05 10:00:00"}])";
  const Case cases[] = {
      {"empty list, whole", "/guide?channel_id=c1", "guide:c1", "[]", 200, "[]"},
      {"empty list, now", "/guide?channel_id=c1&now", "guide:c1", "[]", 200, "[]"},
      {"empty list, window", "/guide?channel_id=c1&start=0&stop=1", "guide:c1", "[]", 200, "[]"},
      {"whole list re-encoded as stored", "/guide?channel_id=c1", "guide:c1",
       R"([{"b": 1.0, "a": "é", "start": 5}])", 200, R"([{"b":1.0,"a":"é","start":5}])"},
      {"empty text", "/guide?channel_id=c1", "guide:c1", "", 404, R"({"detail":"Not Found"})"},
      {"missing", "/guide?channel_id=c1", "guide:other", "[]", 404, R"({"detail":"Not Found"})"},
      {"null, whole", "/guide?channel_id=c1", "guide:c1", "null", 200, "null"},
      {"null, filtering", from_start, "guide:c1", "null", 500, ""},
      {"a number, whole", "/guide?channel_id=c1", "guide:c1", "5", 200, "5"},
      {"a mapping, filtering", from_start, "guide:c1", R"({"a":1})", 500, ""},
      {"an entry without stop, whole", "/guide?channel_id=c1", "guide:c1", lacking_stop, 200, lacking_stop},
      {"an entry without stop, filtering", from_start, "guide:c1", lacking_stop, 500, ""},
      {"an entry without stop, now", "/guide?channel_id=c1&now", "guide:c1", lacking_stop, 500, ""},
      {"a text in another form", from_start, "guide:c1",
       R"([{"start":"2024-03-05T10:00:00","stop":"2024-03-05 11:00:00"}])", 500, ""},
      {"not JSON", "/guide?channel_id=c1", "guide:c1", "[{", 500, ""},
      {"no channel id reads None", "/guide", "guide:None", "[1]", 200, "[1]"},
      {"no channel id, nothing stored", "/guide", "guide:x", "[1]", 404, R"({"detail":"Not Found"})"},
      {"an empty channel id", "/guide?channel_id=", "guide:", "[2]", 200, "[2]"},
      {"the XML guide is no programme list", "/guide?channel_id=xml", "guide:xml", "<tv/>", 500, ""},
      {"a bound beyond the integers", "/guide?channel_id=c1&start=99999999999999999999", "guide:c1", "[]",
       500, ""},
      {"a bound beyond the calendar", "/guide?channel_id=c1&start=-99999999999", "guide:c1", "[]", 500, ""},
      {"an ignored huge bound", "/guide?channel_id=c1&now&start=99999999999999999999", "guide:c1", "[]",
       200, "[]"},
      {"the last value wins", "/guide?channel_id=x&channel_id=c1", "guide:c1", "[3]", 200, "[3]"},
  };
  for (const Case& c : cases) {
    shared_api().flush();
    if (c.stored) shared_api().gset(c.key, *c.stored);
    const HttpReply reply = shared_api().get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::testing
