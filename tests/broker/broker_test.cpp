// The store clients and broker.yml, against real redis-server processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/broker/broker_pool.h"
#include "tests/support/redis_server.h"

namespace zelk::broker {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zelk-broker-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name) << content;
  }

 private:
  std::string path_;
};

core::Settings settings_for(const std::string& dir, int port8 = 1, int port9 = 1) {
  core::Settings s;
  s.CONFS_DIR = dir;
  s.gbroker_port = s.sbroker_port = port8;
  s.vbroker_port = port9;
  s.redis_connect_timeout = std::chrono::milliseconds(300);
  s.redis_command_timeout = std::chrono::milliseconds(500);
  return s;
}

TEST(BrokerConfig, ConfigurationFileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error;                   // empty: the load succeeds
  } cases[] = {
      {"both keys", "b8_pass: a\nb9_pass: b\n", ""},
      {"extra keys", "b8_pass: a\nb9_pass: b\nother: [1, 2]\n", ""},
      {"null password", "b8_pass: ~\nb9_pass:\n", ""},
      {"no file", std::nullopt, "cannot read"},
      {"only b8_pass", "b8_pass: a\n", "key b9_pass missing"},
      {"no b8_pass", "b9_pass: a\n", "key b8_pass missing"},
      {"empty file", "", "not a mapping"},
      {"sequence", "- b8_pass\n- b9_pass\n", "not a mapping"},
      {"scalar", "hello\n", "not a mapping"},
      {"two documents", "b8_pass: a\nb9_pass: b\n---\nb8_pass: c\n", "more than one YAML document"},
      {"not YAML", "b8_pass: [unclosed\n", "not valid YAML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) dir.write("broker.yml", *c.content);
    if (c.error.empty()) {
      EXPECT_NO_THROW(BrokerPool{settings_for(dir.path())});
    } else {
      try {
        BrokerPool pool{settings_for(dir.path())};
        ADD_FAILURE() << "the load succeeded";
      } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
      }
    }
  }
}

TEST(BrokerConfig, ProductionEndpointsAndTrailingSlash) {
  TempDir dir;
  dir.write("broker.yml", "b8_pass: '0123'\nb9_pass: nine\n");
  core::Settings s;
  s.CONFS_DIR = dir.path() + "/";
  const BrokerPool pool(s);
  EXPECT_EQ(pool.LBROKER->endpoint().port, 6372);
  EXPECT_FALSE(pool.LBROKER->endpoint().password);
  EXPECT_EQ(pool.GBROKER->endpoint().port, 6378);
  EXPECT_EQ(pool.GBROKER->endpoint().database, 0);
  EXPECT_EQ(pool.GBROKER->endpoint().password, "0123");
  EXPECT_EQ(pool.SBROKER->endpoint().port, 6378);
  EXPECT_EQ(pool.SBROKER->endpoint().database, 1);
  EXPECT_EQ(pool.SBROKER->endpoint().password, "0123");
  EXPECT_EQ(pool.VBROKER->endpoint().port, 6379);
  EXPECT_EQ(pool.VBROKER->endpoint().password, "nine");
  EXPECT_EQ(pool.GBROKER->endpoint().host, "127.0.0.1");
}

TEST(BrokerStores, DatabasesPasswordsAndReplies) {
  testing::RedisServer store8("p8");
  testing::RedisServer store9("p9");
  TempDir dir;
  dir.write("broker.yml", "b8_pass: p8\nb9_pass: p9\n");
  const BrokerPool pool(settings_for(dir.path(), store8.port(), store9.port()));

  store8.set("only-db0", "zero", 0);
  store8.set("only-db1", "one", 1);
  store9.set("vod", "é");
  EXPECT_EQ(pool.GBROKER->get("only-db0"), "zero");
  EXPECT_EQ(pool.SBROKER->get("only-db0"), std::nullopt);
  EXPECT_EQ(pool.SBROKER->get("only-db1"), "one");
  EXPECT_EQ(pool.VBROKER->get("vod"), "é");
  EXPECT_EQ(pool.VBROKER->get("absent"), std::nullopt);

  // Keys are binary-safe argv: a NUL or a space stays inside the one key.
  const std::string odd("a b\0c", 5);
  store8.set(odd, "odd");
  EXPECT_EQ(pool.GBROKER->get(odd), "odd");

  // Text that is not UTF-8, and a key of another type, fail the read.
  store8.set("latin1", "\xE9t\xE9");
  EXPECT_THROW(pool.GBROKER->get("latin1"), RedisError);
  store8.lpush("a-list", "x");
  EXPECT_THROW(pool.GBROKER->get("a-list"), RedisError);

  std::vector<std::string> found;
  store8.set("ch:QX1", "{}");
  store8.set("ch:QX2", "{}");
  store8.set("ch:QY", "{}");
  pool.GBROKER->scan("ch:QX*", [&](std::string_view key) { found.emplace_back(key); });
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"ch:QX1", "ch:QX2"}));

  EXPECT_EQ(pool.GBROKER->get_many({"only-db0", "absent", "ch:QX1"}),
            (std::vector<std::optional<std::string>>{"zero", std::nullopt, "{}"}));
}

TEST(BrokerStores, WrongPasswordAndDownStoreFailOnlyTheCommand) {
  testing::RedisServer store8("right");
  TempDir dir;
  dir.write("broker.yml", "b8_pass: wrong\nb9_pass: x\n");
  const testing::ClosedPort closed;
  const BrokerPool pool(settings_for(dir.path(), store8.port(), closed.port()));
  try {
    pool.GBROKER->get("k");
    ADD_FAILURE() << "AUTH with a wrong password succeeded";
  } catch (const RedisError& e) {
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << "the password leaked: " << e.what();
  }
  EXPECT_THROW(pool.VBROKER->get("k"), RedisError);
}

TEST(BrokerStores, RecoversAfterTheStoreRestarts) {
  testing::RedisServer store("pw");
  const RedisClient client(store.endpoint(), ClientOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(500), 8});
  store.set("k", "v");
  EXPECT_EQ(client.get("k"), "v");
  store.stop();
  EXPECT_THROW(client.get("k"), RedisError);
  store.start();
  store.set("k", "again");
  // The broken pooled connection was dropped; the next command connects afresh.
  EXPECT_EQ(client.get("k"), "again");
}

TEST(BrokerStores, ConcurrentUseAndBlockingPop) {
  testing::RedisServer store;
  const RedisClient client(store.endpoint());
  for (int i = 0; i < 50; ++i) store.set("k" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (client.get("k" + std::to_string(i % 50)) != std::to_string(i % 50)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::thread pusher([&] { store.lpush("events", "first"); });
  EXPECT_EQ(client.brpop_forever("events"), "first");
  pusher.join();
}

}  // namespace
}  // namespace zelk::broker
