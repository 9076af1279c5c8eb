/*
 * Checks how stored programme lists become the answer for a channel: the window selection on its
 * own, the decoding of lists held in Redis, the service that joins both, and the response form
 * with epoch seconds. The store tests share one Redis server that is emptied before each test, and
 * they run the asynchronous calls to their end through run_sync. The order of failures is checked
 * too: a fetch that fails hides bad window texts, while a missing list does not. Expected epoch
 * values depend on the zone the process runs in.
 */
#include "app/services/programme_guide_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "tests/support/redis_server.h"
#include "tests/support/run_sync.h"

namespace zs = zelk::services;
namespace zt = zelk::text;

namespace {

zt::NaiveDateTime at(const char* text) { return zt::parse_strptime_form(text); }

zs::Epg programme(const char* title, const char* start, const char* end) {
  return zs::Epg{title, at(start), at(end)};
}

std::vector<std::string> titles(const std::vector<zs::Epg>& programmes) {
  std::vector<std::string> out;
  for (const auto& p : programmes) out.push_back(p.title);
  return out;
}

// Seconds the process's zone is ahead of UTC, from the TZ the test runs under.
long zone_offset_seconds() {
  // The sign in Etc/GMT-1 is reversed by convention: the zone is one hour ahead of UTC, hence
  // 3600. Every other TZ counts as UTC here, so the response test needs the process to run in one
  // of these two zones.
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && std::string(tz) == "Etc/GMT-1") return 3600;
  return 0;
}

// Every comparison of the window is strict.
TEST(ProgrammeWindow, SelectsProgrammesStartingInsideOrRunningAcrossTheStart) {
  struct Case {
    const char* start;
    const char* end;
    bool taken;
  };
  // The window is 20:30:00 to 22:30:00. A programme is taken when it starts strictly between the
  // two, or starts before 20:30:00 and ends after it. One that starts exactly at 20:30:00 meets
  // neither condition, even though it is on during the window.
  const Case cases[] = {
      {"2024-03-05 20:30:00", "2024-03-05 21:00:00", false},  // starts at the window start
      {"2024-03-05 20:30:01", "2024-03-05 21:00:00", true},
      {"2024-03-05 20:00:00", "2024-03-05 20:30:01", true},   // runs across the start
      {"2024-03-05 20:00:00", "2024-03-05 20:30:00", false},  // ends at the window start
      {"2024-03-05 22:29:59", "2024-03-05 23:00:00", true},
      {"2024-03-05 22:30:00", "2024-03-05 23:00:00", false},  // starts at the window end
      {"2024-03-05 19:00:00", "2024-03-05 23:00:00", true},   // covers the whole window
      {"2024-03-05 18:00:00", "2024-03-05 19:00:00", false},
  };
  for (const Case& c : cases) {
    // With a single programme in the list, the size of the result tells whether it was taken.
    const auto selected = zs::ProgrammeGuideService::select_window(
        {programme("p", c.start, c.end)}, at("2024-03-05 20:30:00"), at("2024-03-05 22:30:00"));
    EXPECT_EQ(selected.size(), c.taken ? 1u : 0u) << c.start << " - " << c.end;
  }
}

TEST(ProgrammeWindow, KeepsStoredOrderWithoutSortingOrClipping) {
  // The later programme is stored first and must come out first. The one in the middle ended
  // before the window and is left out.
  const auto selected = zs::ProgrammeGuideService::select_window(
      {programme("late", "2024-03-05 22:00:00", "2024-03-06 02:00:00"),
       programme("before", "2024-03-05 10:00:00", "2024-03-05 11:00:00"),
       programme("early", "2024-03-05 20:00:00", "2024-03-05 21:00:00")},
      at("2024-03-05 20:30:00"), at("2024-03-05 22:30:00"));
  EXPECT_EQ(titles(selected), (std::vector<std::string>{"late", "early"}));
  // The end lies past the window's 22:30:00 and must come back unchanged.
  EXPECT_EQ(selected[0].end, at("2024-03-06 02:00:00"));
}

// One server serves the whole suite, so its start is paid for once, and the flush before each test
// keeps keys from leaking from one test to the next.
class ProgrammeGuideStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new zelk::testing::RedisServer("guide-pw"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->flushall(); }

  // Gives a new client on database 0 that the caller owns. The tests keep it in a local declared
  // before the repository or service built on it, so it is destroyed after them.
  std::unique_ptr<zelk::broker::RedisClient> client() const {
    return std::make_unique<zelk::broker::RedisClient>(server_->endpoint(0));
  }

  // Static because the suite's set-up and tear-down are static and run outside any test object.
  static zelk::testing::RedisServer* server_;
};
zelk::testing::RedisServer* ProgrammeGuideStore::server_ = nullptr;

// What a stored programme list gives: the titles in stored order, or a failure of the whole call.
TEST_F(ProgrammeGuideStore, DecodesStoredListsOrFailsWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no key
    std::optional<std::vector<std::string>> titles;  // none: the call fails
  };
  // A complete entry with an extra member, which must not matter. Put before a broken entry, it
  // shows that the good part of a list is not returned when a later entry fails.
  const std::string good =
      R"({"start":"2024-03-05 20:00:00","stop":"2024-03-05 21:00:00","title":"News","x":1})";
  // A missing key, an empty text and an empty array all mean no programmes and are not failures.
  // Stored times may use a T, a fraction or leave out the seconds, which the window texts may not;
  // a zone or a bare number fails.
  const Case cases[] = {
      {"missing key", std::nullopt, std::vector<std::string>{}},
      {"empty text", "", std::vector<std::string>{}},
      {"empty array", "[]", std::vector<std::string>{}},
      {"stored order kept",
       R"([{"start":"2024-03-05 22:00:00","stop":"2024-03-05 23:00:00","title":"B"},)"
       R"({"start":"2024-03-05 20:00:00","stop":"2024-03-05 21:00:00","title":"A"}])",
       std::vector<std::string>{"B", "A"}},
      {"non-ASCII title", R"([{"start":"2024-03-05 20:00:00","stop":"2024-03-05 21:00:00","title":"Fútbol"}])",
       std::vector<std::string>{"Fútbol"}},
      {"T separator and fraction",
       R"([{"start":"2024-03-05T20:00:00.5","stop":"2024-03-05 21:00","title":"A"}])",
       std::vector<std::string>{"A"}},
      {"an entry without stop", "[" + good + R"(,{"start":"2024-03-05 21:00:00","title":"C"}])",
       std::nullopt},
      {"title null", R"([{"start":"2024-03-05 20:00:00","stop":"2024-03-05 21:00:00","title":null}])",
       std::nullopt},
      {"title a number", R"([{"start":"2024-03-05 20:00:00","stop":"2024-03-05 21:00:00","title":5}])",
       std::nullopt},
      {"start with a zone",
       R"([{"start":"2024-03-05 20:00:00+01:00","stop":"2024-03-05 21:00:00","title":"A"}])", std::nullopt},
      {"start a number", R"([{"start":1709668800,"stop":"2024-03-05 21:00:00","title":"A"}])", std::nullopt},
      {"element not an object", "[" + good + ",5]", std::nullopt},
      {"not an array", R"({"start":"2024-03-05 20:00:00"})", std::nullopt},
      {"not JSON", "[{", std::nullopt},
  };
  const auto store = client();
  const zs::EpgRepository repository(*store);
  for (const Case& c : cases) {
    // Removes the previous case's list, so that a case with no stored text really reads a missing
    // key.
    server_->del("guide:ch1");
    if (c.stored) server_->set("guide:ch1", *c.stored);
    // An empty list of titles still expects success; only an absent one expects the call to throw.
    if (c.titles) {
      EXPECT_EQ(titles(zelk::testing::run_sync(repository.fetch_by_channel_id("ch1"))), *c.titles) << c.name;
    } else {
      EXPECT_ANY_THROW(zelk::testing::run_sync(repository.fetch_by_channel_id("ch1"))) << c.name;
    }
  }
}

TEST_F(ProgrammeGuideStore, AnswersTheWindowOfTheChannelKey) {
  // Against 20:30 to 22:30, A runs across the start, B starts inside, and C starts at 23:00, after
  // the end.
  server_->set("guide:ch1",
               R"([{"start":"2024-03-05 20:00:00","stop":"2024-03-05 21:00:00","title":"A"},)"
               R"({"start":"2024-03-05 21:00:00","stop":"2024-03-05 22:00:00","title":"B"},)"
               R"({"start":"2024-03-05 23:00:00","stop":"2024-03-05 23:30:00","title":"C"}])");
  server_->set("guide:", R"([{"start":"2024-03-05 21:00:00","stop":"2024-03-05 22:00:00","title":"bare"}])");
  const auto store = client();
  const zs::ProgrammeGuideService service{zs::EpgRepository(*store)};

  EXPECT_EQ(titles(zelk::testing::run_sync(service.get_epgs_for_channel({"ch1", "2024-03-05 20:30:00", "2024-03-05 22:30:00"}))),
            (std::vector<std::string>{"A", "B"}));
  // An empty channel id reads the bare prefix.
  EXPECT_EQ(titles(zelk::testing::run_sync(service.get_epgs_for_channel({"", "2024-03-05 20:30:00", "2024-03-05 22:30:00"}))),
            (std::vector<std::string>{"bare"}));
  // The window texts are parsed even when there is no list, and must match the form exactly.
  EXPECT_THROW(zelk::testing::run_sync(service.get_epgs_for_channel({"none", "2024-03-05 20:30", "2024-03-05 22:30:00"})),
               zt::DateTimeError);
  // The start text is good here, so the failure must come from the T in the end text.
  EXPECT_THROW(zelk::testing::run_sync(service.get_epgs_for_channel({"none", "2024-03-05 20:30:00", "2024-03-05T22:30:00"})),
               zt::DateTimeError);
}

TEST_F(ProgrammeGuideStore, FetchFailureComesBeforeTheWindowIsRead) {
  server_->set("guide:bad", "not json");
  const auto store = client();
  const zs::ProgrammeGuideService service{zs::EpgRepository(*store)};
  // The stored text and both window texts are bad. Getting ParseError and not DateTimeError proves
  // that the list is fetched and decoded first.
  EXPECT_THROW(zelk::testing::run_sync(service.get_epgs_for_channel({"bad", "not a time", "not a time"})), zelk::json::ParseError);

  // A store that is down is the Redis client's failure.
  const zelk::testing::ClosedPort closed;
  // Building the client is outside the check, so it must succeed even though the port is closed;
  // the error is expected from the call.
  const zelk::broker::RedisClient down(zelk::broker::Endpoint{"127.0.0.1", closed.port(), 0, {}});
  const zs::ProgrammeGuideService unreachable{zs::EpgRepository(down)};
  EXPECT_THROW(zelk::testing::run_sync(unreachable.get_epgs_for_channel({"ch1", "2024-03-05 20:30:00", "2024-03-05 22:30:00"})),
               zelk::broker::RedisError);
}

// The response form reads the programme's times as local time of the process.
TEST(ProgrammeResponse, GivesTitleAndEpochSecondsInLocalTime) {
  const zs::Epg epg = programme("Fútbol", "2024-03-05 20:30:00", "2024-03-05 21:00:00");
  const long offset = zone_offset_seconds();
  // 1709670600 is 20:30:00 UTC on that day. In a zone one hour ahead, local 20:30:00 is 19:30:00
  // UTC, so 1709667000 is expected.
  EXPECT_EQ(zelk::json::dumps(epg.to_response()),
            R"({"titulo":"Fútbol","fecha_ini":)" + std::to_string(1709670600 - offset) +
                R"(,"fecha_fin":)" + std::to_string(1709672400 - offset) + "}");

  // A fraction of a second is dropped.
  const zs::Epg fraction{"f", zt::parse_record_form("2024-03-05 20:30:00.999"), at("2024-03-05 20:30:01")};
  // 20:30:00.999 gives the same second as 20:30:00 and is not rounded up to the next one.
  EXPECT_EQ(fraction.to_response().at("fecha_ini").as_int64(), 1709670600 - offset);
}

}  // namespace
