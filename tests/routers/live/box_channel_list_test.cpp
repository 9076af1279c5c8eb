/*
 * Fills the stores with authorisation documents and programme lists, asks the API for
 * /boxChannelList, and checks status, body, headers and log lines; a second part compares the
 * route's reading of a programme list with the programme guide's own decoder on thousands of
 * random lists. The API and its stores are shared, so the fixture empties them and the log before
 * each test. Times are written relative to kNowEpoch, the moment the answers take as now, so
 * expected bodies can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/routers/live/box_channel_list.h"
#include "app/services/programme_guide_service.h"

#include "tests/routers/live/live_test_util.h"
#include "tests/routers/live/time_zone.h"

namespace zelk::testing {
namespace {

using Lines = std::vector<std::string>;

// A programme entry whose times are minutes from now, written as local wall-clock texts.
std::string programme(const std::string& title, int start_min, int stop_min) {
  // The title goes in as it stands, so it must need no JSON escaping.
  return R"({"start":")" + local_text(kNowEpoch + start_min * 60) + R"(","stop":")" +
         local_text(kNowEpoch + stop_min * 60) + R"(","title":")" + title + R"("})";
}

// The answer form of the same programme.
std::string answered(const std::string& title, int start_min, int stop_min) {
  // Stored wall-clock texts become epoch seconds and the keys change: a start of -30 gives
  // kNowEpoch - 1800. Bodies are compared as text, so the order of the keys here matters.
  return R"({"titulo":")" + title + R"(","fecha_ini":)" + std::to_string(kNowEpoch + start_min * 60) +
         R"(,"fecha_fin":)" + std::to_string(kNowEpoch + stop_min * 60) + "}";
}

// An authorisation document issued `age` seconds ago.
std::string document(int age, const std::string& lifetime, const std::string& categories) {
  // `lifetime` and `categories` are raw JSON, not values to be quoted. A case can therefore pass
  // "true" for a boolean, or a quoted "3600" for a text.
  return R"({"hour":")" + local_text(kNowEpoch - age) + R"(","lifetime":)" + lifetime +
         R"(,"categories":)" + categories + "}";
}

// The fixture gives each test empty stores and an empty log. Without that, a document left by one
// test would answer for another, and the counts of log lines would be wrong.
class BoxChannelList : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_api().flush();
    shared_api().clear_output();
  }
  // The mac goes into the target unencoded, so a value with spaces or control characters needs its
  // own request. Being static, the call can be made from a lambda that captures nothing.
  static HttpReply get(const std::string& mac = "AA:BB") {
    return shared_api().get("/boxChannelList?mac=" + mac + "&ver=1.2");
  }
};

TEST_F(BoxChannelList, AnswersTheDocumentWithTwoHoursOfProgrammesPerEntry) {
  shared_api().sset("auth:mac:AA:BB",
                    R"({"hour":")" + local_text(kNowEpoch - 600) +
                        R"(","lifetime":3600,"rate":1.0,"name":"Sala é","categories":{)"
                        R"("news":[{"id":"ch1","name":"Uno"},{"id":"ch2","epg":["old"],"x":true}],)"
                        R"("sport":[{"id":"ch1"}]},"tail":null})");
  // The window is open at both ends: E starts exactly now and G exactly at 120 minutes, and both
  // are left out. A began earlier but is still running, so it stays; D has ended, C starts too
  // late, and F counts because it starts at 119 although it ends after the window.
  shared_api().gset("guide:ch1", "[" + programme("D", -90, -30) + "," + programme("A", -30, 30) + "," +
                                     programme("E", 0, 10) + "," + programme("C", 130, 200) + "," +
                                     programme("B", 30, 90) + "," + programme("F", 119, 150) + "," +
                                     programme("G", 120, 150) + "]");
  const HttpReply reply = get();

  // Programmes in stored order, only those inside the window; a replaced epg keeps its place.
  const std::string epg1 =
      "[" + answered("A", -30, 30) + "," + answered("B", 30, 90) + "," + answered("F", 119, 150) + "]";
  EXPECT_EQ(reply.status, 200);
  // The stored hour was ten minutes old and is answered as now; the other members keep their order
  // and form, such as 1.0. An entry without epg gets it as last member, and ch2, with no stored
  // list, gets an empty one in place of its old value.
  EXPECT_EQ(reply.body, R"({"hour":")" + local_text(kNowEpoch) +
                            R"(","lifetime":3600,"rate":1.0,"name":"Sala é","categories":{)"
                            R"("news":[{"id":"ch1","name":"Uno","epg":)" + epg1 +
                            R"(},{"id":"ch2","epg":[],"x":true}],"sport":[{"id":"ch1","epg":)" + epg1 +
                            R"(}]},"tail":null})");
  EXPECT_EQ(route_headers(reply), fixed_set_and("application/json"));
  EXPECT_EQ(shared_api().logged(), Lines{"WARNING mac: AA:BB, ver: 1.2"});
}

// Every answer but 200: status 428, null, the fixed set; an ERROR line only for a failure.
TEST_F(BoxChannelList, AnswersRenewForAMissingDocumentARenewalOrAFailure) {
  // `stored` without a value leaves the key unset, which is different from storing an empty text;
  // both must answer 428. `error_logged` separates a plain renewal from a failure, since the two
  // answers look the same to the client.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    int status;
    bool error_logged;
  };
  const std::string one_channel = R"({"c":[{"id":"ch1"}]})";
  // The age decides how much of the lifetime is left: 850 s of 1000 leaves 15 % and asks for
  // renewal, 750 s leaves 25 % and is answered. The channel ch1 has no list in these cases, so
  // rows answering 200 do not depend on its programmes.
  const Case cases[] = {
      {"no document", std::nullopt, 428, false},
      {"an empty text", "", 428, false},
      // 600 s of 3600 left: below the 20 % that the box's renewal rule allows.
      {"session must be renewed", document(3000, "3600", one_channel), 428, false},
      {"150 s of 1000 left", document(850, "1000", one_channel), 428, false},
      {"250 s of 1000 left", document(750, "1000", one_channel), 200, false},
      {"a double lifetime", document(750, "1000.0", one_channel), 200, false},
      {"categories an empty mapping", document(0, "3600", "{}"), 200, false},
      {"hour with a T", R"({"hour":"2024-03-05T21:00:00","lifetime":3600,"categories":{}})", 428, true},
      {"hour with a zone", R"({"hour":"2024-03-05 21:00:00+00:00","lifetime":3600,"categories":{}})", 428, true},
      {"hour a number", R"({"hour":1709672400,"lifetime":3600,"categories":{}})", 428, true},
      {"no hour", R"({"lifetime":3600,"categories":{}})", 428, true},
      {"lifetime a text", document(0, R"("3600")", "{}"), 428, true},
      {"lifetime a boolean", document(0, "true", "{}"), 428, true},
      {"no lifetime", R"({"hour":")" + local_text(kNowEpoch) + R"(","categories":{}})", 428, true},
      {"no categories", R"({"hour":")" + local_text(kNowEpoch) + R"(","lifetime":3600})", 428, true},
      {"categories an array", document(0, "3600", R"([[{"id":"ch1"}]])"), 428, true},
      {"a category not an array", document(0, "3600", R"({"c":{"id":"ch1"}})"), 428, true},
      {"an entry not an object", document(0, "3600", R"({"c":["ch1"]})"), 428, true},
      {"an entry without id", document(0, "3600", R"({"c":[{"name":"x"}]})"), 428, true},
      {"an id that is a number", document(0, "3600", R"({"c":[{"id":7}]})"), 428, true},
      {"not JSON", "{", 428, true},
      {"not an object", "[1]", 428, true},
      {"JSON null", "null", 428, true},
      {"a programme list that is not JSON", document(0, "3600", R"({"c":[{"id":"bad"}]})"), 428, true},
      {"a programme list whose read fails", document(0, "3600", R"({"c":[{"id":"ch1"},{"id":"list"}]})"),
       428, true},
      {"a document the writer refuses", R"({"big":1E400,"hour":")" + local_text(kNowEpoch) +
                                            R"(","lifetime":3600,"categories":{}})",
       428, true},
  };
  for (const Case& c : cases) {
    // Each case starts from empty stores, or the document of the row before would answer for the
    // one that stores none.
    shared_api().flush();
    shared_api().clear_output();
    if (c.stored) shared_api().sset("auth:mac:AA:BB", *c.stored);
    shared_api().gset("guide:bad", "[{");
    shared_api().store8().lpush("guide:list", "x");  // GET of a list fails
    const HttpReply reply = get();
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 428) {
      EXPECT_EQ(reply.body, "null") << c.name;
      EXPECT_EQ(route_headers(reply), fixed_set_and("application/json")) << c.name;
    }
    const Lines logged = shared_api().logged();
    // This must be an ASSERT: logged[0] and logged[1] are read below and would lie outside the
    // vector if a line were missing.
    ASSERT_EQ(logged.size(), c.error_logged ? 2u : 1u) << c.name;
    EXPECT_EQ(logged[0], "WARNING mac: AA:BB, ver: 1.2") << c.name;
    if (c.error_logged) {
      // rfind with position 0 tests only the start of the line. The rest varies with the kind of
      // failure and is not checked.
      EXPECT_EQ(logged[1].rfind("ERROR Exception detected: ", 0), 0u) << logged[1];
    }
  }
}

// Failures after the programme lists are read give back their turn to hold lists; then more
// requests at once than may hold lists are all answered, and alike.
TEST_F(BoxChannelList, EveryRequestIsAnsweredWhenManyHoldListsAtOnce) {
  shared_api().store8().lpush("guide:list", "x");  // GET of a list fails
  shared_api().gset("guide:bad", "[{");
  // The two lists fail at different points: one when the store refuses the read, the other when
  // the text that was read is decoded. Each must give back its turn.
  for (const char* failing : {"list", "bad"}) {
    shared_api().sset("auth:mac:AA:BB", document(0, "3600", std::string(R"({"c":[{"id":")") + failing + R"("}]})"));
    // The requests run one after another, so a turn lost at each failure would add up over the
    // twenty and leave too few for the requests made at once below.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(get().status, 428) << failing;
  }
  std::string categories = R"({"c":[)";
  // Forty channels with a list each make every request hold many lists, and a different title per
  // channel would expose lists mixed up between entries or requests.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "ch" + std::to_string(i);
    shared_api().gset("guide:" + id, "[" + programme("P" + id, -30, 30) + "]");
    categories += std::string(i > 0 ? "," : "") + R"({"id":")" + id + R"("})";
  }
  shared_api().sset("auth:mac:AA:BB", document(0, "3600", categories + "]}"));
  // One request made alone sets the answer the others must repeat. They can match it byte for byte
  // because the hour in the body comes from kNowEpoch.
  const HttpReply expected = get();
  ASSERT_EQ(expected.status, 200);
  std::vector<std::future<HttpReply>> replies;
  // launch::async puts each request on its own thread. The default policy may defer the call until
  // get(), which would run the requests one by one.
  for (int i = 0; i < 64; ++i) replies.push_back(std::async(std::launch::async, [] { return get(); }));
  for (auto& reply : replies) EXPECT_EQ(reply.get().body, expected.body);
}

TEST_F(BoxChannelList, RenewalReadsNoProgrammeList) {
  // Reading this list would fail the request with an ERROR line.
  shared_api().gset("guide:ch1", "not json");
  // An age of 3000 s out of 3600 asks for renewal, which must be decided before the list of ch1 is
  // read.
  shared_api().sset("auth:mac:AA:BB", document(3000, "3600", R"({"c":[{"id":"ch1"}]})"));
  EXPECT_EQ(get().status, 428);
  // The status cannot tell a renewal from a failure, as both are 428; only the missing ERROR line
  // shows that the list was not read.
  EXPECT_EQ(shared_api().logged(), Lines{"WARNING mac: AA:BB, ver: 1.2"});
}

TEST_F(BoxChannelList, MissingParametersAre422WithoutALogLine) {
  for (const char* target : {"/boxChannelList?mac=AA", "/boxChannelList?ver=1", "/boxChannelList"}) {
    const HttpReply reply = shared_api().get(target);
    EXPECT_EQ(reply.status, 422) << target;
    // A 422 carries none of the route's fixed headers, unlike its 428.
    EXPECT_EQ(route_headers(reply), only_content_type("application/json")) << target;
  }
  EXPECT_TRUE(shared_api().logged().empty());
}

TEST_F(BoxChannelList, UsesTheMacUnchangedAndEscapesItInTheLog) {
  shared_api().sset("auth:mac:aa bb\nx", document(0, "3600", "{}"));
  // In the query, + stands for a space and %0A for a newline, so the decoded mac is the stored
  // key, newline included. The log writes the newline and the carriage return as two visible
  // characters each, which keeps one request on one line.
  const HttpReply reply = shared_api().get("/boxChannelList?mac=aa+bb%0Ax&ver=%0D1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(shared_api().logged(), Lines{"WARNING mac: aa bb\\nx, ver: \\r1"});
  // Empty values are present.
  EXPECT_EQ(shared_api().get("/boxChannelList?mac=&ver=").status, 428);
}

}  // namespace
}  // namespace zelk::testing

namespace zelk::testing {
namespace {

namespace bcl = routers::live::box_channel_list;

// What a reading of one programme list answers: the epg written out, or the failure's kind and text.
std::string outcome(const std::function<json::array()>& read) {
  // Turns an answer or a failure into one text, so that two readings can be compared with ==. An
  // answer starts with '[' and a failure with the name of its kind, which the count of failing
  // cases relies on. An exception of another kind is not caught and fails the test.
  try {
    return json::dumps(read());
  } catch (const json::ParseError& e) {
    return std::string("ParseError ") + e.what();
  } catch (const json::TypeError& e) {
    return std::string("TypeError ") + e.what();
  } catch (const text::DateTimeError& e) {
    return std::string("DateTimeError ") + e.what();
  }
}

// The programme guide's decoder followed by the window rule: the reading the route always had.
json::array reference_epg(const std::optional<std::string>& stored, const bcl::EpgWindow& window) {
  // Decodes the list first and applies the window afterwards. Any other way of reading must give
  // the same programmes and, for a broken list, the same kind and text of error.
  json::array epg;
  for (const services::Epg& p : services::ProgrammeGuideService::select_window(
           services::EpgRepository::decode(stored), window.start, window.end)) {
    epg.emplace_back(p.to_response());
  }
  return epg;
}

// Random programme lists, most valid, many broken in one place, read both ways.
TEST(BoxChannelListWindow, AnswersExactlyAsTheProgrammeGuideDecoder) {
  const text::NaiveDateTime now = text::parse_strptime_form("2024-03-05 21:00:00");
  const bcl::EpgWindow window{now, text::add_seconds(now, 7200)};
  // A fixed seed repeats the same lists from run to run with one standard library; std::shuffle
  // may order them differently in another.
  std::mt19937 rng(77);
  const auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  const auto time_text = [&] {
    // Offsets run from -8000 to 11999 s around now, so times fall before, inside and after the
    // window of 7200 s.
    const text::NaiveDateTime t = text::add_seconds(now, static_cast<std::int64_t>(rng() % 20000) - 8000);
    std::string s = text::format_datetime(t);
    // Six of the twelve values change the text and six leave it valid, so many lists still decode
    // to an answer.
    switch (rng() % 12) {
      case 0: s[10] = 'T'; break;                   // accepted by the record form
      case 1: s = s.substr(0, 16); break;           // no seconds
      case 2: s += ".25"; break;                    // a fraction
      case 3: s = pick({"2024-02-30 10:00:00", "x", "", "2024-03-05 25:00:00", "2024-03-05 21:00:00+01:00"}); break;
      case 5: s = pick({"0001-01-01 00:00:00", "9999-12-31 23:59:59"}); break;  // at the local clock's ends
      // The escape stands for the digit 1, so the time reads as 21:00:00. A reader that compared
      // raw bytes would refuse it or get it wrong.
      case 4: s = "2024-03-05 2\\u0031:00:00"; break;  // an escape inside the time
      default: break;
    }
    return "\"" + s + "\"";
  };
  const auto title_text = [&] {
    // The last four are not texts, which checks that both readings treat a title of the wrong type
    // alike.
    return pick({R"("Not\u00edcias")", R"("A \"quoted\" title\n")", "\"Caf\xC3\xA9 \xF0\x9F\x8E\xAC\"", R"("\ud83c\udfac")",
                 R"("")", R"("a\/b\\c")", "7", "null", "99999999999999999999", R"(["x"])"});
  };
  int failing_cases = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string list = "[";
    const int entries = static_cast<int>(rng() % 8);
    for (int e = 0; e < entries; ++e) {
      if (e > 0) list += rng() % 2 ? "," : " ,\n ";
      if (rng() % 40 == 0) {
        list += pick({"1", "\"entry\"", "null", "[]"});
        continue;
      }
      // A braced list is evaluated from left to right, so the random draws keep a fixed order.
      std::vector<std::string> members = {"\"start\":" + time_text(), "\"stop\":" + time_text(),
                                          "\"title\":" + title_text()};
      // The extra members must be read past correctly, deep arrays and numbers too large for a
      // double included. The last one spells its key with an escape and reads as start, so it is a
      // repeated start whose value is no time.
      if (rng() % 4 == 0) members.push_back(pick({R"("genre":"news")", R"("n":1.50)", R"("big":-12345678901234567890123)",
                                                  R"("deep":[[[{}]]])", R"("huge":1e400)", R"("st\u0061rt":"x")"}));
      if (rng() % 10 == 0) members.push_back("\"start\":" + time_text());  // repeated: the last counts
      // The first three members are still start, stop and title at this point, so the erased one
      // is always one of those; shuffling first would break that.
      if (rng() % 15 == 0) members.erase(members.begin() + static_cast<long>(rng() % 3));
      std::shuffle(members.begin(), members.end(), rng);
      list += "{";
      for (std::size_t m = 0; m < members.size(); ++m) list += (m ? "," : "") + members[m];
      list += "}";
    }
    list += "]";
    // Break the text in one place now and then.
    switch (rng() % 14) {
      // The list holds at least its two brackets here, so the remainder is never taken by zero.
      // The literal has eight characters, and an index from 0 to 7 never reaches its end mark.
      case 0: list.insert(rng() % list.size(), 1, static_cast<char>("\xFF\x01\x80{]\",\\"[rng() % 8])); break;
      // The new length is always shorter and may be 0, which leaves an empty text; that is
      // answered with an empty list, not an error.
      case 1: list.resize(rng() % list.size()); break;
      case 2: list += pick({" x", "]", " ", "\n"}); break;
      case 3: list = pick({"{}", "null", "\"[]\"", "7", "  [ ]  ", "[\"\\ud800\"]", "[\"\\udc00\"]", "[1e400]"}); break;
      // This text has 1001 levels and the next case 1000, so both readings must also agree on
      // which depth is refused.
      case 4: list = std::string(1001, '[') + std::string(1001, ']'); break;
      case 5: list = "[" + std::string(999, '[') + std::string(999, ']') + "]"; break;
      default: break;
    }
    const std::optional<std::string> stored = list;
    const std::string expected = outcome([&] { return reference_epg(stored, window); });
    const std::string answered = outcome([&] { return bcl::programmes_in_window(stored, window); });
    ASSERT_EQ(answered, expected) << list;
    // Answers are arrays, so a text that does not start with '[' is a failure. The comparison adds
    // 1 or 0.
    failing_cases += expected.rfind('[', 0) != 0;
  }
  // The generator reaches failures as well as answers.
  EXPECT_GT(failing_cases, 300);
  // A list longer than the kept reader holds, a week of programmes every ten minutes.
  std::string week = "[";
  // Seven days of 144 programmes make 1008. They start 500 steps of ten minutes before now and run
  // to 507 steps after it, so the window lies near the middle of the text.
  for (int i = 0; i < 1008; ++i) {
    const text::NaiveDateTime start = text::add_seconds(now, (i - 500) * 600);
    week += std::string(i ? "," : "") + R"({"start":")" + text::format_datetime(start) + R"(","stop":")" +
            text::format_datetime(text::add_seconds(start, 600)) + R"(","title":"Programa )" + std::to_string(i) + "\"}";
  }
  week += "]";
  ASSERT_GT(week.size(), 64u * 1024);
  const std::string week_epg = outcome([&] { return bcl::programmes_in_window(week, window); });
  EXPECT_EQ(week_epg, outcome([&] { return reference_epg(week, window); }));
  // The programmes from i = 501 to i = 511 start 600 to 6600 s after now, which makes 11. Those at
  // i = 500 and i = 512 start exactly on the window's two ends and do not count.
  EXPECT_EQ(json::parse(week_epg).as_array().size(), 11u);  // those starting inside the window
  // A list that was never stored and one stored as an empty text both answer an empty array
  // instead of a ParseError.
  EXPECT_EQ(json::dumps(bcl::programmes_in_window(std::nullopt, window)), "[]");
  EXPECT_EQ(json::dumps(bcl::programmes_in_window(std::string(), window)), "[]");
}

}  // namespace
}  // namespace zelk::testing
