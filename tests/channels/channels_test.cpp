/*
 * Runs the channel filter against a real redis-server and checks which channel documents come
 * back, in what order and in what form. Database 0 holds the channel documents and database 1 the
 * token document. The fixture keeps one server for the whole suite, so its data is flushed before
 * each fixture test. The usual path is to store documents and then call uids(), which builds a new
 * pool, runs the coroutine to its end and reduces the answer to uids. The last test needs no
 * store: it calls the permission check directly on parsed JSON.
 */
#include "app/channels.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/json/json.h"
#include "tests/support/redis_server.h"
#include "tests/support/run_sync.h"

namespace zc = zelk::channels;
namespace zj = zelk::json;

namespace {

// Serves both as the key of the token document and as the text that must not turn up in a log
// line.
constexpr const char* kToken = "tok-secret-123";

// A channel document with every field the filter reads or removes.
std::string channel(const std::string& uid, const std::string& gid, const std::string& number,
                    const std::string& live = "true") {
  // The uid is put in quotes, but gid, number and live are pasted in as raw JSON, so the caller
  // picks the type: 10 gives a number, "\"10\"" a text and null a null.
  return R"({"uid":")" + uid + R"(","gid":)" + gid + R"(,"number":)" + number + R"(,"live":)" + live +
         R"(,"packetizer":"p","failover":"f","analyzer":"a","access":"x","tvgid":"t","name":")" + uid +
         R"("})";
}

class ChannelFilter : public ::testing::Test {
 protected:
  // Runs once for the suite. The password in b8_pass has to match the server's, and b9_pass must
  // be present too because the pool refuses a file that lacks either key.
  static void SetUpTestSuite() {
    server_ = new zelk::testing::RedisServer("b8-pw");
    char pattern[] = "/tmp/zelk-channels-XXXXXX";
    confs_dir_ = new std::string(::mkdtemp(pattern));
    std::ofstream(*confs_dir_ + "/broker.yml") << "b8_pass: b8-pw\nb9_pass: b9-pw\n";
  }
  static void TearDownTestSuite() {
    // The directory goes before the string, since the path is read from that string.
    std::filesystem::remove_all(*confs_dir_);
    delete confs_dir_;
    delete server_;
  }

  // A new sink and default logger per test keep lines logged by an earlier test out of logged().
  void SetUp() override {
    server_->flushall();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("root", sink_));
  }

  // A pool on the test store; the session store may be pointed at a port nobody listens on.
  std::unique_ptr<zelk::broker::BrokerPool> pool(bool session_store_down = false) const {
    zelk::core::Settings settings;
    settings.CONFS_DIR = *confs_dir_;
    settings.gbroker_port = settings.vbroker_port = settings.lbroker_port = server_->port();
    // Static, so the same unserved port is used by every call that wants the session store down.
    static const zelk::testing::ClosedPort closed;
    settings.sbroker_port = session_store_down ? closed.port() : server_->port();
    settings.redis_connect_timeout = std::chrono::milliseconds(300);
    return std::make_unique<zelk::broker::BrokerPool>(settings);
  }

  // The session store reads database 1 and the channel store database 0, on the same server, so
  // the two helpers differ in the database they write.
  void token(const std::string& document) const { server_->set(kToken, document, 1); }
  void gset(const std::string& key, const std::string& value) const { server_->set(key, value, 0); }

  std::vector<std::string> logged() const { return sink_->last_formatted(); }

  // The uids of the answer, in order.
  std::vector<std::string> uids(const std::optional<std::string>& app_type = std::nullopt,
                                bool session_store_down = false) const {
    const auto broker = pool(session_store_down);
    std::vector<std::string> out;
    // A document without a text uid makes this loop throw, so a case that expects an answer must
    // give each permitted channel a uid.
    for (const auto& ch : zelk::testing::run_sync(zc::access_token_channels(*broker, rules_, kToken, app_type))) {
      out.emplace_back(ch.at("uid").as_string());
    }
    return out;
  }

  // Must stay declared before rules_, which is initialised from it. The LL suffix makes the
  // product 64-bit, as it would overflow a 32-bit int.
  zelk::text::Clock clock_ = zelk::text::Clock::fixed(1709672400LL * 1000000);
  // "internal" is the app type that lets a caller skip the token document.
  zelk::utils::SessionRules rules_{clock_, {"internal"}};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  static zelk::testing::RedisServer* server_;
  static std::string* confs_dir_;
};
zelk::testing::RedisServer* ChannelFilter::server_ = nullptr;
std::string* ChannelFilter::confs_dir_ = nullptr;

using Docs = std::vector<std::pair<std::string, std::string>>;
using Uids = std::vector<std::string>;

// Which channels a token document permits: groups, refusals, liveness, ordering and bad shapes.
TEST_F(ChannelFilter, ListsThePermittedLiveChannelsByNumber) {
  // An empty expected list is a successful call that permits nothing, which differs from no list
  // at all.
  struct Case {
    const char* name;
    std::string token_document;
    Docs channels;
    std::optional<Uids> expected;  // none: the call fails
  };
  const std::string grant_7 = R"({"chgids":[7],"chgids_fixeds_not_granted":[]})";
  const std::string grant_all = R"({"chgids":["*"],"chgids_fixeds_not_granted":[]})";
  // The token text is parsed even when there are no channels, so "{" fails there while "5" passes:
  // its fields are looked up only once a channel is checked. Likewise a null number passes alone,
  // because sorting a single channel compares nothing.
  const Case cases[] = {
      {"no channel documents: the token fields are never read", "5", {}, Uids{}},
      {"group granted, others not", grant_7,
       {{"ch:QX1", channel("a", "7", "1")}, {"ch:QX2", channel("b", "8", "2")}}, Uids{"a"}},
      {"a refused group wins over *", R"({"chgids":["*"],"chgids_fixeds_not_granted":[8]})",
       {{"ch:QX1", channel("a", "7", "1")}, {"ch:QX2", channel("b", "8", "2")}}, Uids{"a"}},
      {"text 7 does not grant number 7, 7.0 does", R"({"chgids":["7",8.0],"chgids_fixeds_not_granted":[]})",
       {{"ch:QX1", channel("a", "7", "1")}, {"ch:QX2", channel("b", "8", "2")}}, Uids{"b"}},
      {"not live: false, 0, null, empty text, empty array; live: \"0\"", grant_all,
       {{"ch:QX1", channel("f", "1", "1", "false")},
        {"ch:QX2", channel("z", "1", "2", "0")},
        {"ch:QX3", channel("n", "1", "3", "null")},
        {"ch:QX4", channel("e", "1", "4", "\"\"")},
        {"ch:QX5", channel("a", "1", "5", "[]")},
        {"ch:QX6", channel("s", "1", "6", "\"0\"")}},
       Uids{"s"}},
      {"numbers sort by value", grant_all,
       {{"ch:QX1", channel("ten", "1", "10")}, {"ch:QX2", channel("two", "1", "2")},
        {"ch:QX3", channel("half", "1", "2.5")}},
       Uids{"two", "half", "ten"}},
      {"texts sort by code point", grant_all,
       {{"ch:QX1", channel("two", "1", "\"2\"")}, {"ch:QX2", channel("ten", "1", "\"10\"")}},
       Uids{"ten", "two"}},
      {"only keys beginning ch:QX are read", grant_all,
       {{"ch:QX1", channel("a", "1", "1")}, {"ch:QY1", "not json"}, {"xch:QX1", "not json"},
        {"ch:qx1", "not json"}},
       Uids{"a"}},
      {"an empty stored text is skipped", grant_all,
       {{"ch:QX1", channel("a", "1", "1")}, {"ch:QX2", ""}}, Uids{"a"}},
      {"a single channel without an orderable number", grant_all,
       {{"ch:QX1", channel("a", "1", "null")}}, Uids{"a"}},
      {"a refused channel may lack the removed fields", grant_7,
       {{"ch:QX1", channel("a", "7", "1")}, {"ch:QX2", R"({"live":true,"gid":9})"}}, Uids{"a"}},
      {"a channel without live fails, live or not", grant_all,
       {{"ch:QX1", channel("a", "1", "1")}, {"ch:QX2", R"({"gid":1,"number":2})"}}, std::nullopt},
      {"a channel without gid fails even under *", grant_all, {{"ch:QX1", R"({"live":false,"number":1})"}},
       std::nullopt},
      {"a permitted channel without packetizer fails", grant_all,
       {{"ch:QX1", R"({"live":true,"gid":1,"number":1,"failover":1,"analyzer":1,"access":1,"tvgid":1})"}},
       std::nullopt},
      {"numbers that cannot be ordered fail", grant_all,
       {{"ch:QX1", channel("a", "1", "1")}, {"ch:QX2", channel("b", "1", "\"a\"")}}, std::nullopt},
      {"a permitted channel without number fails", grant_all,
       {{"ch:QX1", R"({"live":true,"gid":1,"packetizer":1,"failover":1,"analyzer":1,"access":1,"tvgid":1})"}},
       std::nullopt},
      {"a channel document that is not JSON fails", grant_all, {{"ch:QX1", "{"}}, std::nullopt},
      {"a token document without chgids fails at the first channel", R"({"chgids_fixeds_not_granted":[]})",
       {{"ch:QX1", channel("a", "1", "1")}}, std::nullopt},
      {"a token document that is not JSON fails", "{", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole table, so documents of the previous case have to be cleared
    // here.
    server_->flushall();
    token(c.token_document);
    for (const auto& [key, value] : c.channels) gset(key, value);
    if (c.expected) {
      EXPECT_EQ(uids(), *c.expected) << c.name;
    } else {
      // Any exception type will do: the table fixes that the call fails, not how.
      EXPECT_ANY_THROW(uids()) << c.name;
    }
  }
}

// Compares serialised text, so member order and number spelling count: gid and the five other
// removed fields vanish, the rest stay in place, and 1.0 is not rewritten as 1.
TEST_F(ChannelFilter, ReturnsCleanedDocumentsInStoredMemberOrder) {
  token(R"({"chgids":["*"],"chgids_fixeds_not_granted":[]})");
  gset("ch:QX1", R"({"uid":"a","gid":1,"health":0,"number":1,"live":true,"packetizer":"p",)"
                 R"("failover":"f","analyzer":"a","access":"x","tvgid":"t","name":"Uno","url":"é"})");
  gset("ch:QX2", R"({"uid":"b","gid":1,"number":2,"live":1,"packetizer":"p","failover":"f",)"
                 R"("analyzer":"a","access":"x","tvgid":"t","x":1.0})");
  const auto broker = pool();
  const auto result = zelk::testing::run_sync(zc::access_token_channels(*broker, rules_, kToken, std::nullopt));
  // Stops the test on a wrong size, as both elements are indexed below.
  ASSERT_EQ(result.size(), 2u);
  // A stored health becomes 1 in its place; a new one goes last.
  EXPECT_EQ(zj::dumps(result[0]), R"({"uid":"a","health":1,"number":1,"live":true,"name":"Uno","url":"é"})");
  EXPECT_EQ(zj::dumps(result[1]), R"({"uid":"b","number":2,"live":1,"x":1.0,"health":1})");
}

// All twelve channels have number 5, so the sort must be stable. The store's scan order need not
// be the order of insertion, so the expectation is taken from a scan of the same unchanged keys.
TEST_F(ChannelFilter, KeepsScanOrderForEqualNumbers) {
  token(R"({"chgids":["*"],"chgids_fixeds_not_granted":[]})");
  Uids scan_order;
  for (int i = 0; i < 12; ++i) gset("ch:QX" + std::to_string(i), channel("c" + std::to_string(i), "1", "5"));
  const auto broker = pool();
  for (const std::string& key : zelk::testing::run_sync(broker->GBROKER->scan("ch:QX*"))) {
    // Drops the five characters of "ch:QX": "ch:QX11" becomes "c11", the uid stored under that
    // key.
    scan_order.push_back("c" + key.substr(5));
  }
  EXPECT_EQ(uids(), scan_order);
}

TEST_F(ChannelFilter, MissingTokenDocumentGivesEmptyListAndOneErrorLine) {
  // The channel document would fail the call if it were read.
  gset("ch:QX1", "not json");
  // "absent" is a marker for storing nothing; the empty string is really stored, and must be
  // treated like a missing document.
  for (const char* stored : {"absent", ""}) {
    server_->del(kToken, 1);
    if (std::string(stored) != "absent") token(stored);
    // Replaced in each round, so the count of one line below covers this call alone.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("root", sink_));
    EXPECT_EQ(uids(), Uids{}) << stored;
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << stored;
    // The level name is part of spdlog's default line format.
    EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(kToken), std::string::npos) << lines[0];
  }
}

// Groups 1 and 99 are both listed although nothing grants them, so only the group check is
// skipped: the channel that is not live is still dropped, and b with number 1 still precedes a
// with number 2.
TEST_F(ChannelFilter, PremiumCallerReadsNoTokenDocument) {
  gset("ch:QX1", channel("a", "1", "2"));
  gset("ch:QX2", channel("b", "99", "1"));
  gset("ch:QX3", channel("off", "1", "3", "false"));
  // The session store is down: reading it would fail the call.
  EXPECT_EQ(uids(std::string("internal"), true), (Uids{"b", "a"}));
  // These two calls do need the token document, and their failure shows that the session store
  // really is unreachable in the call above.
  EXPECT_THROW(uids(std::string("other"), true), zelk::broker::RedisError);
  EXPECT_THROW(uids(std::nullopt, true), zelk::broker::RedisError);
}

TEST(ChannelRules, AllowedOnlyWhenLiveGrantedAndNotRefused) {
  const auto allowed = [](const char* channel_doc, const char* token_doc) {
    return zc::is_channel_allowed(zj::parse(channel_doc), zj::parse(token_doc));
  };
  // Groups are compared as JSON values, in depth: [1] equals [1.0].
  EXPECT_TRUE(allowed(R"({"live":true,"gid":[1]})", R"({"chgids":[[1.0]],"chgids_fixeds_not_granted":[]})"));
  // A boolean does not match a number, so true does not grant group 1.
  EXPECT_FALSE(allowed(R"({"live":true,"gid":1})", R"({"chgids":[true],"chgids_fixeds_not_granted":[]})"));
  EXPECT_FALSE(allowed(R"({"live":true,"gid":1})", R"({"chgids":["*"],"chgids_fixeds_not_granted":[1.0]})"));
  // The refused list is required even for a channel that is not live: its absence throws instead
  // of giving false.
  EXPECT_THROW(allowed(R"({"live":false,"gid":1})", R"({"chgids":["*"]})"), zj::TypeError);
  EXPECT_THROW(allowed(R"([1])", R"({"chgids":["*"],"chgids_fixeds_not_granted":[]})"), zj::TypeError);
}

}  // namespace
