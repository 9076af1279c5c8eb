// The store clients and broker.yml, against real redis-server processes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/broker/broker_pool.h"
#include "app/broker/shared_get.h"
#include "tests/support/redis_server.h"

namespace zelk::broker {
namespace {

using namespace std::chrono_literals;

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

// An event loop on a thread of its own, as the API runs them.
class Loop {
 public:
  Loop()
      : thread_([this] {
          const auto work = asio::make_work_guard(context_);
          context_.run();
        }) {}
  ~Loop() {
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> call) {
    return asio::co_spawn(context_, std::move(call), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> call) {
    return spawn(std::move(call)).get();
  }

 private:
  asio::io_context context_;
  std::thread thread_;
};

const ClientOptions kQuick{300ms, 500ms, 256};

core::Settings settings_for(const std::string& dir, int port8 = 1, int port9 = 1) {
  core::Settings s;
  s.CONFS_DIR = dir;
  s.gbroker_port = s.sbroker_port = port8;
  s.vbroker_port = port9;
  s.redis_connect_timeout = std::chrono::milliseconds(300);
  s.redis_command_timeout = std::chrono::milliseconds(500);
  return s;
}

// The clients connected to a store, its own inspecting connection left out, once the count is
// `expected` (a closed connection takes a moment to leave the store's list) or after a second.
int connected_clients(const testing::RedisServer& store, int expected) {
  int clients = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string list = BlockingRedisClient(store.endpoint()).command({"CLIENT", "LIST"}).value_or("");
    clients = static_cast<int>(std::count(list.begin(), list.end(), '\n')) - 1;
    if (clients == expected) break;
    std::this_thread::sleep_for(10ms);
  }
  return clients;
}

// The GET commands the store has run so far.
long long get_calls(const BlockingRedisClient& stats) {
  const std::string info = stats.command({"INFO", "commandstats"}).value_or("");
  const auto at = info.find("cmdstat_get:calls=");
  return at == std::string::npos ? 0LL : std::stoll(info.substr(at + 18));
}

std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const RedisError& e) {
    return e.what();
  }
  return "(no error)";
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
  Loop loop;
  const BrokerPool pool(settings_for(dir.path(), store8.port(), store9.port()));
  const auto get = [&](const std::unique_ptr<RedisClient>& client, const std::string& key) {
    return loop.run(client->get(key));
  };

  store8.set("only-db0", "zero", 0);
  store8.set("only-db1", "one", 1);
  store9.set("vod", "é");
  EXPECT_EQ(get(pool.GBROKER, "only-db0"), "zero");
  EXPECT_EQ(get(pool.SBROKER, "only-db0"), std::nullopt);
  EXPECT_EQ(get(pool.SBROKER, "only-db1"), "one");
  EXPECT_EQ(get(pool.VBROKER, "vod"), "é");
  EXPECT_EQ(get(pool.VBROKER, "absent"), std::nullopt);
  store8.set("empty", "");
  EXPECT_EQ(get(pool.GBROKER, "empty"), "");

  // Keys are binary-safe argv: a NUL, a space or CRLF stays inside the one key.
  const std::string odd("a b\0c\r\n*1\r\n", 11);
  store8.set(odd, "odd");
  EXPECT_EQ(get(pool.GBROKER, odd), "odd");

  // Text that is not UTF-8, and a key of another type, fail the read and only it.
  store8.set("latin1", "\xE9t\xE9");
  EXPECT_NE(what_of([&] { get(pool.GBROKER, "latin1"); }).find("not UTF-8"), std::string::npos);
  store8.lpush("a-list", "x");
  EXPECT_NE(what_of([&] { get(pool.GBROKER, "a-list"); }).find("WRONGTYPE"), std::string::npos);
  EXPECT_EQ(get(pool.GBROKER, "only-db0"), "zero");

  store8.set("ch:QX1", "{}");
  store8.set("ch:QX2", "{}");
  store8.set("ch:QY", "{}");
  auto found = loop.run(pool.GBROKER->scan("ch:QX*"));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"ch:QX1", "ch:QX2"}));

  EXPECT_EQ(loop.run(pool.GBROKER->get_many({"only-db0", "absent", "ch:QX1"})),
            (std::vector<std::optional<std::string>>{"zero", std::nullopt, "{}"}));
  EXPECT_TRUE(loop.run(pool.GBROKER->get_many({})).empty());
  EXPECT_THROW(loop.run(pool.GBROKER->get_many({"ch:QX1", "a-list"})), RedisError);

  EXPECT_EQ(loop.run(pool.GBROKER->command({"SET", "n", "41"})), "OK");
  EXPECT_EQ(loop.run(pool.GBROKER->command({"INCR", "n"})), "42");
  EXPECT_EQ(loop.run(pool.GBROKER->command({"LRANGE", "a-list", "0", "-1"})), "1");
  EXPECT_EQ(loop.run(pool.GBROKER->command({"GET", "absent"})), std::nullopt);
  EXPECT_THROW(loop.run(pool.GBROKER->command({"NOSUCHCOMMAND"})), RedisError);
}

TEST(BrokerStores, BlockingClientScansInStoreOrder) {
  testing::RedisServer store;
  const BlockingRedisClient client(store.endpoint(2));
  for (int i = 0; i < 300; ++i) client.command({"SET", "k:" + std::to_string(i), "v"});
  client.command({"SET", "other", "v"});
  // SCAN without COUNT takes several rounds over 300 keys; every key once, in the store's order.
  std::vector<std::string> keys;
  client.scan("k:*", [&](std::string_view key) { keys.emplace_back(key); });
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(keys.size(), 300u);
  EXPECT_EQ(client.get("k:7"), "v");
  EXPECT_EQ(client.get_many({"k:1", "nope"}), (std::vector<std::optional<std::string>>{"v", std::nullopt}));
  // A host name is resolved off the loop, and each address tried in turn.
  EXPECT_EQ(BlockingRedisClient(Endpoint{"localhost", store.port(), 2, std::nullopt}).get("k:7"), "v");
}

TEST(BrokerStores, WrongPasswordWrongDatabaseAndDownStoreFailOnlyTheCommand) {
  testing::RedisServer store8("right");
  TempDir dir;
  dir.write("broker.yml", "b8_pass: wrong\nb9_pass: x\n");
  const testing::ClosedPort closed;
  Loop loop;
  const BrokerPool pool(settings_for(dir.path(), store8.port(), closed.port()));
  for (int i = 0; i < 2; ++i) {
    const std::string what = what_of([&] { loop.run(pool.GBROKER->get("k")); });
    EXPECT_NE(what.find("AUTH refused"), std::string::npos) << what;
    EXPECT_EQ(what.find("wrong"), std::string::npos) << "the password leaked: " << what;
  }
  EXPECT_NE(what_of([&] { loop.run(pool.VBROKER->get("k")); }).find("cannot connect"), std::string::npos);

  const RedisClient no_such_db(store8.endpoint(99), kQuick);
  EXPECT_NE(what_of([&] { loop.run(no_such_db.get("k")); }).find("SELECT refused"), std::string::npos);
  const RedisClient right(store8.endpoint(1), kQuick);
  EXPECT_EQ(loop.run(right.get("k")), std::nullopt);
}

TEST(BrokerStores, StoreRestartedUnderTheClient) {
  testing::RedisServer store("pw");
  Loop loop;
  const RedisClient client(store.endpoint(), kQuick);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    store.set("k", "v" + std::to_string(round));
    EXPECT_EQ(loop.run(client.get("k")), "v" + std::to_string(round));
    store.stop();
    EXPECT_THROW(loop.run(client.get("k")), RedisError);
    EXPECT_THROW(loop.run(client.get("k")), RedisError);
    store.start();
    store.set("k", "again");
    // The first call after the store is back succeeds.
    EXPECT_EQ(loop.run(client.get("k")), "again");
  }
}

TEST(BrokerStores, ReadsSurviveTheStoreClosingConnections) {
  testing::RedisServer store;
  store.set("k", "v");
  Loop loop;
  const RedisClient client(store.endpoint(), kQuick);

  // The store kills every client right after answering, with a read pipelined behind the kill:
  // that read meets a closed connection and goes out again on a fresh one.
  for (int i = 0; i < 5; ++i) {
    using Calls = std::pair<std::future<std::optional<std::string>>, std::future<std::optional<std::string>>>;
    auto calls = loop.run([&]() -> asio::awaitable<Calls> {
      auto executor = co_await asio::this_coro::executor;
      auto kill = asio::co_spawn(executor, client.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"}),
                                 asio::use_future);
      auto read = asio::co_spawn(executor, client.get("k"), asio::use_future);
      co_return Calls{std::move(kill), std::move(read)};
    }());
    calls.first.wait();  // the kill itself may lose its reply to the close
    EXPECT_EQ(calls.second.get(), "v");
  }

  // Idle connections closed by the store's time-out: no call fails.
  BlockingRedisClient(store.endpoint()).command({"CONFIG", "SET", "timeout", "1"});
  for (int gap = 0; gap < 2; ++gap) {
    EXPECT_EQ(loop.run(client.get("k")), "v");
    EXPECT_EQ(connected_clients(store, 1), 1);
    std::this_thread::sleep_for(2500ms);  // the idle time-out is what is tested
    EXPECT_EQ(connected_clients(store, 0), 0) << "the store did not close the idle connection";
    EXPECT_EQ(loop.run(client.get_many({"k", "k"})), (std::vector<std::optional<std::string>>{"v", "v"}));
  }
}

TEST(BrokerStores, HungStoreFailsOnlyItsOwnCommandsAtTheTimeOut) {
  testing::RedisServer hung("pw");
  testing::RedisServer healthy;
  hung.set("k", "hung");
  healthy.set("k", "fine");
  Loop loop;
  const RedisClient to_hung(hung.endpoint(), kQuick);
  const RedisClient to_healthy(healthy.endpoint(), kQuick);
  EXPECT_EQ(loop.run(to_hung.get("k")), "hung");  // connected before the store hangs

  hung.pause();
  struct Outcome {
    std::vector<std::string> events;  // in completion order, on the loop
    std::chrono::steady_clock::duration hung_failed_after{};
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = loop.run([&]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    auto result = std::make_shared<Outcome>();
    auto pending = std::make_shared<int>(0);
    auto hung_call = [&, result, pending](int i) -> asio::awaitable<void> {
      try {
        co_await to_hung.get("k");
        result->events.push_back("hung answered");
      } catch (const RedisError& e) {
        result->events.push_back(std::string(e.what()).find("timed out") != std::string::npos ? "hung timed out"
                                                                                               : e.what());
        result->hung_failed_after = std::chrono::steady_clock::now() - started;
      }
      --*pending;
      (void)i;
    };
    auto healthy_call = [&, result, pending]() -> asio::awaitable<void> {
      const auto value = co_await to_healthy.get("k");
      result->events.push_back(value == "fine" ? "healthy answered" : "healthy wrong");
      --*pending;
    };
    for (int i = 0; i < 3; ++i, ++*pending) asio::co_spawn(executor, hung_call(i), asio::detached);
    for (int i = 0; i < 20; ++i, ++*pending) asio::co_spawn(executor, healthy_call(), asio::detached);
    asio::steady_timer timer(executor);
    while (*pending > 0) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return *result;
  }());
  std::vector<std::string> expected(20, "healthy answered");
  expected.insert(expected.end(), 3, "hung timed out");
  EXPECT_EQ(outcome.events, expected);
  EXPECT_GE(outcome.hung_failed_after, kQuick.command_timeout);

  // A fresh connection to the still hung store fails at its time-out as well; once the store
  // runs again, the next call succeeds.
  EXPECT_THROW(loop.run(to_hung.get("k")), RedisError);
  hung.resume();
  EXPECT_EQ(loop.run(to_hung.get("k")), "hung");
}

TEST(BrokerStores, ConcurrentReadsOnOneLoopEachGetTheirOwnReply) {
  testing::RedisServer store;
  // Sizes around the client's buffer and direct-read limits, and a 13 MB value among small ones.
  std::vector<std::pair<std::string, std::string>> data;
  const std::size_t sizes[] = {0, 1, 100, 16383, 16384, 16385, 65535, 65536, 65537, 200000, 13'000'000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string value;
    while (value.size() < sizes[i]) value += "é" + std::to_string(value.size() % 9973) + ";";
    value.resize(sizes[i]);
    if (!value.empty() && static_cast<unsigned char>(value.back()) == 0xC3) value.back() = 'x';
    data.emplace_back("big:" + std::to_string(i), value);
  }
  for (int i = 0; i < 200; ++i) data.emplace_back("small:" + std::to_string(i), "value " + std::to_string(i));
  {
    const BlockingRedisClient seeder(store.endpoint());
    for (const auto& [key, value] : data) seeder.command({"SET", key, value});
  }

  for (const std::size_t depth : {std::size_t{256}, std::size_t{3}}) {
    SCOPED_TRACE(depth);
    Loop loop;
    const RedisClient client(store.endpoint(), ClientOptions{300ms, 5000ms, depth});
    // Every read is issued in the same turn of the loop, so they share the pipeline.
    using Futures = std::vector<std::future<std::optional<std::string>>>;
    auto futures = loop.run([&]() -> asio::awaitable<Futures> {
      auto executor = co_await asio::this_coro::executor;
      Futures issued;
      for (int round = 0; round < 2; ++round) {
        for (const auto& entry : data) issued.push_back(asio::co_spawn(executor, client.get(entry.first), asio::use_future));
      }
      co_return issued;
    }());
    int wrong = 0;
    for (std::size_t i = 0; i < futures.size(); ++i) {
      if (futures[i].get() != data[i % data.size()].second) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    std::vector<std::string> keys;
    for (const auto& entry : data) keys.push_back(entry.first);
    const auto values = loop.run(client.get_many(keys));
    ASSERT_EQ(values.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(values[i], data[i].second) << data[i].first;
    EXPECT_EQ(connected_clients(store, 1), 1) << "one connection per loop and store";
  }
}

// GETs of one key issued before any of them is sent share one command and its reply; a GET issued
// after a command that may write goes out on its own, so it sees that write.
TEST(BrokerStores, IdenticalReadsNotYetSentShareOneCommand) {
  testing::RedisServer store;
  store.set("k", "before");
  Loop loop;
  const RedisClient client(store.endpoint(), kQuick);
  const BlockingRedisClient stats(store.endpoint());
  const auto gets = [&] { return get_calls(stats); };
  EXPECT_EQ(loop.run(client.get("k")), "before");  // connected
  const long long before = gets();

  using Future = std::future<std::optional<std::string>>;
  struct Issued {
    std::vector<Future> reads;
    std::future<std::optional<std::string>> write;
    Future after;
  };
  // All in one turn of the loop: twenty reads, a write, one more read.
  Issued issued = loop.run([&]() -> asio::awaitable<Issued> {
    auto executor = co_await asio::this_coro::executor;
    Issued out;
    for (int i = 0; i < 20; ++i) out.reads.push_back(asio::co_spawn(executor, client.get("k"), asio::use_future));
    out.write = asio::co_spawn(executor, client.command({"SET", "k", "after"}), asio::use_future);
    out.after = asio::co_spawn(executor, client.get("k"), asio::use_future);
    co_return out;
  }());
  for (auto& read : issued.reads) EXPECT_EQ(read.get(), "before");
  EXPECT_EQ(issued.write.get(), "OK");
  EXPECT_EQ(issued.after.get(), "after");
  EXPECT_EQ(gets() - before, 2) << "the twenty reads shared one GET, the last read had its own";

  // A failure reaches every caller that shared the command.
  store.stop();
  std::vector<Future> failing = loop.run([&]() -> asio::awaitable<std::vector<Future>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<Future> out;
    for (int i = 0; i < 5; ++i) out.push_back(asio::co_spawn(executor, client.get("k"), asio::use_future));
    co_return out;
  }());
  for (auto& read : failing) EXPECT_THROW(read.get(), RedisError);
  store.start();
}

TEST(BrokerStores, OneConnectionPerLoopAndClosedWithTheClient) {
  testing::RedisServer store;
  for (int i = 0; i < 50; ++i) store.set("k" + std::to_string(i), std::to_string(i));
  {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<Loop>());
    const RedisClient client(store.endpoint(), kQuick);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        Loop& loop = *loops[t % loops.size()];
        for (int i = 0; i < 100; ++i) {
          if (loop.run(client.get("k" + std::to_string(i % 50))) != std::to_string(i % 50)) ++wrong;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(connected_clients(store, 4), 4);
  }
  EXPECT_EQ(connected_clients(store, 0), 0);

  // A client destroyed while its loop runs closes its connection there.
  Loop loop;
  auto client = std::make_unique<RedisClient>(store.endpoint(), kQuick);
  EXPECT_EQ(loop.run(client->get("k1")), "1");
  EXPECT_EQ(connected_clients(store, 1), 1);
  client.reset();
  EXPECT_EQ(connected_clients(store, 0), 0);
}

// Concurrent GETs of one key from several loops share one command and one copy of the value; a
// later GET that brings back the text still held hands out that copy; a failure reaches every call
// that shared it.
TEST(BrokerStores, SharedGetsOfOneKeyShareOneReadAndItsFailure) {
  testing::RedisServer store;
  const std::string big(4 * 1024 * 1024, 'x');
  store.set("catalogue", big);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<Loop>());
  const RedisClient client(store.endpoint(), kQuick);
  const BlockingRedisClient stats(store.endpoint());
  const auto gets = [&] { return get_calls(stats); };
  const long long before = gets();
  std::vector<std::future<SharedValue>> calls;
  for (int i = 0; i < 30; ++i) calls.push_back(loops[i % 3]->spawn(shared_get(client, "catalogue")));
  std::vector<SharedValue> values;
  for (auto& call : calls) {
    values.push_back(call.get());
    ASSERT_TRUE(*values.back());
    EXPECT_EQ(**values.back(), big);
  }
  EXPECT_LT(gets() - before, 30);
  for (const SharedValue& value : values) EXPECT_EQ(value, values.front());

  // While a copy is held, a GET of the same text hands it out; a text changed in one byte, large
  // or small, comes as its own, and the holders of the old one keep it.
  struct Change {
    std::string from, to;
  };
  std::string changed = big;
  changed[big.size() / 2] = 'y';
  for (const Change& change : {Change{big, changed}, Change{"ab", "ac"}}) {
    store.set("catalogue", change.from);
    const SharedValue held = loops[0]->run(shared_get(client, "catalogue"));
    EXPECT_EQ(loops[1]->run(shared_get(client, "catalogue")), held);
    store.set("catalogue", change.to);
    const SharedValue fresh = loops[2]->run(shared_get(client, "catalogue"));
    EXPECT_NE(fresh, held);
    EXPECT_EQ(**fresh, change.to);
    EXPECT_EQ(**held, change.from);
  }
  values.clear();
  // A missing key is shared as none; a store that is down fails every sharer.
  EXPECT_FALSE(*loops[0]->run(shared_get(client, "absent")));
  store.stop();
  std::vector<std::future<SharedValue>> failing;
  for (int i = 0; i < 6; ++i) failing.push_back(loops[i % 3]->spawn(shared_get(client, "catalogue")));
  for (auto& call : failing) EXPECT_THROW(call.get(), RedisError);
  store.start();
}

TEST(BrokerStores, LoopsAndClientsEndWithCallsInFlight) {
  testing::RedisServer hung;
  testing::RedisServer store;
  store.set("k", "v");
  hung.pause();
  for (int i = 0; i < 20; ++i) {
    // Calls wait on a hung store and on a healthy one when the loop goes, then the client.
    auto loop = std::make_unique<Loop>();
    const RedisClient to_hung(hung.endpoint(), kQuick);
    const RedisClient to_store(store.endpoint(), kQuick);
    std::vector<std::future<std::optional<std::string>>> calls;
    for (int j = 0; j < 5; ++j) {
      calls.push_back(loop->spawn(to_hung.get("k")));
      calls.push_back(loop->spawn(to_store.get("k")));
    }
    if (i % 2 == 0) calls.front().wait_for(5ms);
    loop.reset();
  }
  hung.resume();
  EXPECT_EQ(BlockingRedisClient(store.endpoint()).get("k"), "v");
}

TEST(BrokerStores, BlockingPopIsNeverSentTwice) {
  testing::RedisServer store;
  const BlockingRedisClient client(store.endpoint());
  const BlockingRedisClient admin(store.endpoint());
  const auto blocked_clients = [&] {
    const std::string info = admin.command({"INFO", "clients"}).value_or("");
    const auto at = info.find("blocked_clients:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 16));
  };

  std::thread pusher([&] { store.lpush("events", "first"); });
  EXPECT_EQ(client.brpop_forever("events"), "first");
  pusher.join();

  // The pop's connection is cut while BRPOP waits: the call fails; it is not sent again, so the
  // element pushed afterwards is there for the next call, and popped once.
  auto waiting = std::async(std::launch::async, [&] { return what_of([&] { client.brpop_forever("events"); }); });
  while (blocked_clients() != 1) std::this_thread::sleep_for(5ms);
  admin.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  if (waiting.wait_for(5s) != std::future_status::ready) {
    store.lpush("events", "unblock");
    ADD_FAILURE() << "the BRPOP was sent again";
  }
  EXPECT_NE(waiting.get().find("connection"), std::string::npos);
  EXPECT_EQ(blocked_clients(), 0);
  store.lpush("events", "second");
  EXPECT_EQ(store.llen("events"), 1);
  EXPECT_EQ(client.brpop_forever("events"), "second");
  EXPECT_EQ(store.llen("events"), 0);
  store.lpush("events", "third");
  EXPECT_EQ(client.brpop_forever("events"), "third");

  // Other calls of the same client go on while a pop waits.
  store.set("k", "v");
  auto popped = std::async(std::launch::async, [&] { return client.brpop_forever("later"); });
  while (blocked_clients() != 1) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client.get("k"), "v");
  store.lpush("later", "x");
  EXPECT_EQ(popped.get(), "x");
}

}  // namespace
}  // namespace zelk::broker
