/*
 * Runs EngineClient against local servers and checks the bytes it sends, the replies it gives back
 * and the failures it turns into EngineError. Calls are coroutines on a Loop, an io_context with
 * its own thread, while the test thread waits on the future inside a Call. EngineServer answers
 * through a handler and counts requests and connections; raw sockets take its place where exact
 * bytes or a stuck handshake are needed. Figures from /proc show what calls cost in sockets,
 * threads and memory. A spawned call holds its client by reference, so the client must outlive it.
 */
#include "app/routers/stream/engine_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/hls/playlist.h"
#include "tests/support/engine_server.h"
#include "tests/support/ports.h"

namespace zelk::stream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EngineAnswer;
using testing::EngineRequest;
using testing::EngineServer;

// A call spawned on a loop. Its failure travels as text and is thrown again where it is read, so
// no exception object is shared between the loop's thread and the test's.
class Call {
 public:
  // A set reply means success; when it is empty, error holds the text of the failure.
  struct Outcome {
    std::optional<EngineReply> reply;
    std::string error;
  };
  explicit Call(std::future<Outcome> outcome) : outcome_(std::move(outcome)) {}
  // Blocks until the coroutine has ended, and may be called once: the future gives up its result
  // and is no longer valid afterwards.
  EngineReply get() {
    Outcome outcome = outcome_.get();
    if (!outcome.reply) throw EngineError(outcome.error);
    return std::move(*outcome.reply);
  }
  // A wait of zero seconds just polls. Ask before get(), since the future has no state after it.
  bool done() const { return outcome_.wait_for(0s) == std::future_status::ready; }

 private:
  std::future<Outcome> outcome_;
};

// An event loop on a thread of its own, as the server's loops are; calls are spawned on it.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {}
  // stop() lets run() return even while calls are pending, so a test that ends early does not wait
  // for them here. The join has to come before io_ is destroyed, because the thread is still
  // inside it until then.
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // The thread's lambda holds this, so the object must stay where it was built.
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Returns at once; the coroutine runs on the loop's thread. The URL is moved into it, but the
  // client is referred to until the call ends.
  Call spawn(const EngineClient& client, std::string url) {
    return Call(asio::co_spawn(io_, outcome_of(client, std::move(url)), asio::use_future));
  }
  EngineReply get(const EngineClient& client, std::string url) { return spawn(client, std::move(url)).get(); }

 private:
  // The URL is taken by value because the coroutine goes on after the caller's expression, and any
  // temporary in it, is gone.
  static asio::awaitable<Call::Outcome> outcome_of(const EngineClient& client, std::string url) {
    Call::Outcome outcome;
    // EngineError becomes text here; an exception of another type leaves the coroutine and reaches
    // the test through the future.
    try {
      outcome.reply = co_await client.get(std::move(url));
    } catch (const EngineError& error) {
      outcome.error = error.what();
    }
    co_return outcome;
  }

  asio::io_context io_;
  // Keeps run() from returning while no call is pending, as between two calls of a test.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  // Declared last: the thread starts in run() as soon as it is built, so io_ and guard_ must exist
  // by then.
  std::thread thread_;
};

// The process's client-side TCP sockets towards a local port, by state (/proc/net/tcp, IPv4).
struct SocketStates {
  int established = 0;
  int close_wait = 0;
};

SocketStates sockets_towards(int port) {
  SocketStates states;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Address and port are written in hexadecimal as in 0100007F:1F90, so the part after the colon
    // is read in base 16: 1F90 is 8080.
    const int local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    // Both ends of a loopback connection are listed. The server's end has the port as its local
    // one and is skipped, so that a connection counts once, from the client's side.
    if (remote_port != port || local_port == port) continue;
    if (state == "01") ++states.established;
    if (state == "08") ++states.close_wait;
  }
  return states;
}

// A listening socket on a free loopback port, and that port.
int listen_on_loopback(int backlog, sockaddr_in& address) {
  // The zeroed port lets bind() pick a free one. getsockname() then writes the chosen port back in
  // network byte order, hence the ntohs() at the callers.
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Marks the test as failed but does not leave the function; the caller gets the descriptor and
    // has to close it.
    ADD_FAILURE() << "no loopback listener";
  }
  return listener;
}

// A number field of /proc/self/status ("Threads:", "VmHWM:").
long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the white space before the number and stops at the unit, so "VmHWM:  5120 kB"
    // gives 5120.
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// Polls a condition for up to five seconds.
template <typename Condition>
bool eventually(Condition condition) {
  // The condition is tried before the deadline is looked at, so one that already holds returns
  // without a sleep. A steady clock keeps changes of the system time out of the wait.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class EngineClientTest : public ::testing::Test {
 protected:
  EngineServer engine;
  // In order: the time-out for connecting, the one for the answer, and the largest body accepted,
  // in bytes.
  EngineClient client{EngineOptions{500ms, 500ms, 1024}};
  // Declared after engine and client, so it is destroyed first: its thread has ended before the
  // objects that pending calls use go away.
  Loop loop;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(engine.port()) + path; }
  EngineReply get(const std::string& path) { return loop.get(client, url(path)); }
  void answer(EngineAnswer answer) {
    engine.set_handler([answer = std::move(answer)](const EngineRequest&) { return answer; });
  }
};

TEST_F(EngineClientTest, GivesEveryStatusAndTheBodyExactly) {
  // The length is given because the text starts with a zero byte. Nine takes in the eight
  // characters and the literal's closing zero, so the body ends in a zero byte too.
  const std::string binary("\0\n\r\xff key", 9);
  // Error statuses and redirects come back as replies; EngineError is kept for calls that yield no
  // usable reply.
  for (int status : {200, 204, 302, 404, 503}) {
    answer({status, status == 204 ? "" : binary, "application/octet-stream"});
    const EngineReply reply = get("/vod/1/enc.key");
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, status == 204 ? "" : binary) << status;
    EXPECT_EQ(reply.content_type, "application/octet-stream");
  }
  answer({200, "plain", ""});
  EXPECT_EQ(get("/x").content_type, "");
}

TEST_F(EngineClientTest, SendsThePathAsBuiltAndFollowsNoRedirect) {
  answer({302, "moved", "text/plain"});
  struct Case {
    std::string path;    // after the authority
    std::string target;  // what the engine receives
  };
  // Escapes and dot segments go out untouched, so the engine sees the path as the caller built it.
  // An empty path gains its slash, a fragment is dropped, and bytes beyond ASCII are escaped in
  // lower-case hex: é is C3 A9 and becomes %c3%a9.
  const std::vector<Case> cases = {
      {"/vod/a%2F..%3F/./x/../enc.key", "/vod/a%2F..%3F/./x/../enc.key"},
      {"/live/x.m3u8?t=a%26b", "/live/x.m3u8?t=a%26b"},
      {"?q", "/?q"},
      {"", "/"},
      {"/a#fragment", "/a"},
      {"/\xc3\xa9", "/%c3%a9"},
  };
  for (const Case& c : cases) {
    engine.clear_requests();
    EXPECT_EQ(get(c.path).status, 302) << c.path;
    // One request per call; the assertion also guards the [0] accesses below.
    ASSERT_EQ(engine.requests().size(), 1u) << c.path;
    EXPECT_EQ(engine.requests()[0].method, "GET");
    EXPECT_EQ(engine.requests()[0].target, c.target);
    EXPECT_EQ(engine.requests()[0].host, "127.0.0.1:" + std::to_string(engine.port()));
  }
  // A name is looked up; Host names the engine as the URL does.
  engine.clear_requests();
  EXPECT_EQ(loop.get(client, "http://localhost:" + std::to_string(engine.port()) + "/n").status, 302);
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].host, "localhost:" + std::to_string(engine.port()));
}

// The request goes out as libcurl sent it: request line, Host, Accept, nothing more.
TEST_F(EngineClientTest, SendsOnlyTheRequestLineHostAndAccept) {
  sockaddr_in address;
  const int listener = listen_on_loopback(1, address);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::string received;
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char chunk[1024];
    // The request may arrive in several pieces, so reading goes on until the blank line that ends
    // the headers; a GET without a body has nothing after it.
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(connection, reply.data(), reply.size(), 0);
    ::close(connection);
  });
  EXPECT_EQ(loop.get(client, "http://127.0.0.1:" + port + "/a/b?c=d").body, "ok");
  // The server thread writes received without a lock; the join makes it final before it is
  // compared.
  server.join();
  ::close(listener);
  // Compared whole, so an added User-Agent or Connection header would fail here.
  EXPECT_EQ(received, "GET /a/b?c=d HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\n\r\n");
}

// Replies framed otherwise than by Content-Length, written byte for byte by the stand-in.
TEST_F(EngineClientTest, ReadsEveryReplyFraming) {
  struct Case {
    const char* name;
    EngineAnswer answer;
    long status;
    std::string body;
    std::string content_type;
  };
  // The HTTP/1.0 row needs close_after, as with neither a length nor chunks the close alone ends
  // the body. In the 204 row the three announced bytes do not come, so a client that waited for
  // them would run into its time-out.
  const std::vector<Case> cases = {
      {"chunked",
       EngineAnswer{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
                           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       200, "hello world", "text/plain"},
      {"HTTP/1.0, delimited by the close",
       EngineAnswer{.raw = "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\nuntil the end", .close_after = true}, 200,
       "until the end", "a/b"},
      {"an interim 100 first",
       EngineAnswer{.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"}, 201,
       "ok", ""},
      {"the last Content-Type counts, trimmed",
       EngineAnswer{.raw = "HTTP/1.1 200 OK\r\nContent-Type: a/one\r\nContent-Type:   b/two  \r\n"
                           "Content-Length: 2\r\n\r\nok"},
       200, "ok", "b/two"},
      {"odd status", EngineAnswer{.raw = "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok"}, 999, "ok", ""},
      {"204 with a length has no body",
       EngineAnswer{.raw = "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n"}, 204, "", ""},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    const EngineReply reply = get("/x");
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.content_type, c.content_type) << c.name;
    // The connection is left fit for the next call, or closed.
    answer({200, "next", ""});
    EXPECT_EQ(get("/x").body, "next") << c.name;
  }
}

TEST_F(EngineClientTest, TransportFailuresThrow) {
  struct Case {
    const char* name;
    EngineAnswer answer;
  };
  // The limits come from the fixture's client: 1500ms exceeds its 500ms, and 1025 bytes are one
  // over its cap of 1024. In the chunked row 400 is hexadecimal for 1024, so the first chunk fills
  // the cap exactly and the one-byte chunk goes past it. That total is announced nowhere and shows
  // only while reading.
  const std::vector<Case> cases = {
      {"slower than the time-out", EngineAnswer{200, "late", "", 1500ms}},
      {"connection closed without an answer", EngineAnswer{200, "", "", {}, true}},
      {"body over the cap", EngineAnswer{200, std::string(1025, 'x'), ""}},
      {"chunked body over the cap",
       EngineAnswer{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
                           "\r\n1\r\nx\r\n0\r\n\r\n"}},
      {"body to the close over the cap",
       EngineAnswer{.raw = "HTTP/1.0 200 OK\r\n\r\n" + std::string(1025, 'x'), .close_after = true}},
      {"body shorter than announced",
       EngineAnswer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", .close_after = true}},
      {"differing lengths", EngineAnswer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"}},
      {"not HTTP", EngineAnswer{.raw = "SSH-2.0-OpenSSH\r\n", .close_after = true}},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    EXPECT_THROW(get("/x"), EngineError) << c.name;
  }
  answer({200, std::string(1024, 'x'), ""});
  EXPECT_EQ(get("/x").body.size(), 1024u) << "a body of exactly the cap";

  // Nothing listens, and URLs other than plain http are refused before any connection.
  const testing::ClosedPort closed;
  // Taken just before the refused URLs, so an equal count afterwards shows that none of them
  // opened a connection to the engine.
  const std::size_t connections = engine.connections();
  // Replacing the first four letters turns http into https. Four zeros after the port put it above
  // 65535, as 40000 becomes 400000000. The space and the line break would end the request target
  // early if they were sent.
  for (const std::string& bad : {"http://127.0.0.1:" + std::to_string(closed.port()) + "/x",
                                 std::string("file:///etc/hostname"), url("/x").replace(0, 4, "https"),
                                 std::string("http://[engine-a]:8171/x"), url("/a b"), url("/a\r\nX: y"),
                                 "http://127.0.0.1:" + std::to_string(engine.port()) + "0000/x",
                                 "http://user@127.0.0.1:" + std::to_string(engine.port()) + "/x"}) {
    EXPECT_THROW(loop.get(client, bad), EngineError) << bad;
  }
  EXPECT_EQ(engine.connections(), connections);
  // The same loop fetches normally after any of these.
  answer({200, "ok", ""});
  EXPECT_EQ(get("/x").body, "ok");
}

TEST_F(EngineClientTest, LargeBodiesArriveWholeAndAnnouncedOnesCostOnlyWhatArrives) {
  // The cap of 64 MiB admits both the 3 MiB body and the 32 MiB announcement, so the failures
  // below come from the missing bytes and not from the size.
  const EngineClient roomy{EngineOptions{500ms, 1000ms, 64 * 1024 * 1024}};
  std::string large(3 * 1024 * 1024 + 7, '\0');
  // Varying bytes make a lost, doubled or swapped piece show up, which a constant filling would
  // hide.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 >> 3);
  answer({200, large, ""});
  EXPECT_EQ(loop.get(roomy, url("/large")).body, large);

  // Engines that announce 32 MiB and send three bytes: the peak resident size stays far below
  // what the announced bodies would take.
  answer({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\nabc"});
  // VmHWM is a high-water mark, so it is read after the large body has been fetched; the
  // difference then holds just the growth caused by the calls below.
  const long peak_before_kb = status_field("VmHWM:");
  std::vector<Call> calls;
  // The calls are spawned before one is waited for, so 16 are open together. Storage filled to the
  // announced size would come to 16 * 32 = 512 MiB, against a limit of 64 MiB.
  for (int i = 0; i < 16; ++i) calls.push_back(loop.spawn(roomy, url("/announced")));
  for (auto& call : calls) EXPECT_THROW(call.get(), EngineError);
  EXPECT_LT(status_field("VmHWM:") - peak_before_kb, 64 * 1024) << "kB";
}

TEST_F(EngineClientTest, IgnoresProxiesFromTheEnvironment) {
  answer({200, "direct", ""});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The variables apply to the whole process, so the fetch is complete and they are removed before
  // the result is checked. A client that followed them would go to port 1 instead of the engine.
  const EngineReply reply = get("/x");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(reply.body, "direct");
}

TEST_F(EngineClientTest, ReusesKeptAliveConnectionsAndKeepsFewIdle) {
  answer({200, "#EXTM3U\n", ""});
  // One call after the other: the connection is free again each time, so a single one serves all
  // 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/x").status, 200);
  EXPECT_EQ(engine.connections(), 1u);

  // Calls at the same time each need a connection; once done, the loop keeps a bounded number.
  answer({200, "#EXTM3U\n", "", 200ms});
  // The delay of 200ms makes the 60 calls of a round overlap, so that a call cannot wait for
  // another's connection to come free.
  for (int round = 0; round < 2; ++round) {
    std::vector<Call> calls;
    for (int i = 0; i < 60; ++i) calls.push_back(loop.spawn(client, url("/x")));
    for (auto& call : calls) EXPECT_EQ(call.get().status, 200);
  }
  // 20 calls in a row and two rounds of 60.
  EXPECT_EQ(engine.requests().size(), 140u);
  // The first round can take over the one kept connection and open 59 more, 60 in total. A second
  // round that found nothing kept would add 60 and reach 120.
  EXPECT_LT(engine.connections(), 120u) << "the second round reused the first round's connections";
  // Counts the client's ends still open after the last reply: at most 16 of the 60 may be kept.
  EXPECT_LE(sockets_towards(engine.port()).established, 16);
}

TEST_F(EngineClientTest, ClosesWhatTheEngineClosedAndFetchesAfter) {
  engine.set_idle_timeout(100ms);
  answer({200, "one", ""});
  EXPECT_EQ(get("/x").body, "one");
  // The engine drops the idle connection: our end is closed too, not left in CLOSE-WAIT.
  EXPECT_TRUE(eventually([&] {
    const SocketStates states = sockets_towards(engine.port());
    return states.established == 0 && states.close_wait == 0;
  }));
  EXPECT_EQ(get("/x").body, "one");
  // The second fetch had to open a new connection, since the first was gone.
  EXPECT_EQ(engine.connections(), 2u);
}

TEST_F(EngineClientTest, RetriesOnceWhenAKeptConnectionTurnsOutClosed) {
  // The engine keeps the connection in words and closes it: the next call, taken before the close is
  // seen, meets a dead connection and goes out again on a fresh one.
  answer({.status = 200, .body = "first", .close_after = true});
  EngineClient patient{EngineOptions{500ms, 2000ms, 1024}};
  // Both calls sit in one coroutine, so the second starts as soon as the first is done and leaves
  // the loop little chance to notice the close. The lambda needs a name: the coroutine reaches its
  // captures through the lambda object, which must live until the coroutine ends.
  const auto twice = [&]() -> asio::awaitable<std::string> {
    const EngineReply first = co_await patient.get(url("/1"));
    const EngineReply second = co_await patient.get(url("/2"));
    co_return first.body + " " + second.body;
  };
  asio::io_context io;
  auto result = asio::co_spawn(io, twice(), asio::use_future);
  // Runs the loop on the test's own thread and returns when no work is left, so the result is
  // ready below.
  io.run();
  EXPECT_EQ(result.get(), "first first");
  // The attempt on the dead connection leaves no request behind: /2 is recorded once, although two
  // connections were opened.
  EXPECT_EQ(engine.targets(), (std::vector<std::string>{"/1", "/2"}));
  EXPECT_EQ(engine.connections(), 2u);
}

TEST(EngineClientHangTest, AHungEngineStallsOnlyTheCallsToIt) {
  EngineServer hung;
  hung.set_handler([](const EngineRequest&) { return EngineAnswer{200, "never", "", std::chrono::hours(1)}; });
  EngineServer healthy;
  healthy.set_handler([](const EngineRequest&) { return EngineAnswer{200, "ok", ""}; });
  // The 4000ms must last until the 300 calls have arrived and the healthy engine has answered;
  // otherwise the done() checks below would fail.
  const EngineClient client{EngineOptions{500ms, 4000ms, 1024}};
  Loop loop;
  // Read after both servers and the loop have been set up, so a difference later on comes from the
  // calls.
  const long threads_before = status_field("Threads:");

  // Many calls wait on the hung engine; none costs a thread, and a healthy engine answers meanwhile.
  constexpr int kWaiting = 300;
  std::vector<Call> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(loop.spawn(client, "http://127.0.0.1:" + std::to_string(hung.port()) + "/x"));
  }
  // Without this wait the threads could be counted before the calls are under way.
  EXPECT_TRUE(eventually([&] { return hung.requests().size() == kWaiting; }));
  EXPECT_EQ(status_field("Threads:"), threads_before);
  const std::string healthy_url = "http://127.0.0.1:" + std::to_string(healthy.port()) + "/x";
  EXPECT_EQ(loop.get(client, healthy_url).body, "ok");
  for (auto& call : waiting) {
    // A loop held up by the hung calls would have answered the healthy one only after their
    // time-out, and they would be done by now.
    EXPECT_FALSE(call.done()) << "a hung call ended before the healthy one";
  }
  // Each hung call fails at its time-out.
  for (auto& call : waiting) EXPECT_THROW(call.get(), EngineError);
  EXPECT_EQ(loop.get(client, healthy_url).body, "ok");
}

// A loopback port whose listen queue is full and never accepted from: a new connection to it
// hangs in its handshake, as towards an engine host that does not answer.
class FullListenQueue {
 public:
  FullListenQueue() {
    sockaddr_in address;
    // With a backlog of 0 Linux still admits one finished connection, which the first filler takes
    // up.
    listener_ = listen_on_loopback(0, address);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      // Non-blocking, because a connect that finds the queue full would otherwise hold up the
      // constructor.
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~FullListenQueue() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  FullListenQueue(const FullListenQueue&) = delete;
  FullListenQueue& operator=(const FullListenQueue&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = 0;
};

TEST(EngineClientConnectTest, ANewConnectionGetsTheConnectTimeOut) {
  const FullListenQueue queue;
  EngineServer hung;
  hung.set_handler([](const EngineRequest&) { return EngineAnswer{200, "never", "", std::chrono::hours(1)}; });
  const EngineClient client{EngineOptions{200ms, 5000ms, 1024}};
  const EngineClient hung_client{EngineOptions{200ms, 2000ms, 1024}};
  Loop loop;
  // Serves as a clock: it fails after 2000ms and is started first. If it is still pending when the
  // other call fails, that failure came from the 200ms connect limit and not from the 5000ms one.
  auto waiting = loop.spawn(hung_client, "http://127.0.0.1:" + std::to_string(hung.port()) + "/x");
  auto connecting = loop.spawn(client, "http://127.0.0.1:" + std::to_string(queue.port()) + "/x");
  try {
    connecting.get();
    ADD_FAILURE() << "no error";
  } catch (const EngineError& error) {
    // The text names the phase, which tells this time-out from one while waiting for the answer.
    EXPECT_NE(std::string(error.what()).find("connect: timed out"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(waiting.done()) << "the connect time-out was not the shorter one";
  EXPECT_THROW(waiting.get(), EngineError);
}

}  // namespace
}  // namespace zelk::stream

namespace zelk::testing {
namespace {

// The stand-in engine's folder serving, over the committed sample: files by path, placeholders
// replaced in playlists, nothing outside the folder.
TEST(SampleEngineTest, ServesTheSampleFiles) {
  EngineServer server({0});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // Set after the server is up, because the placeholder's value contains the port it listens on.
  // The folder path is joined at compile time, so ZELK_SOURCE_DIR must be defined as a string
  // literal.
  server.set_handler(serve_folder(ZELK_SOURCE_DIR "/sample/engine/vod", {{"@ENGINE_VOD@", address}}));
  const stream::EngineClient client;
  stream::Loop loop;
  const std::string base = "http://" + address;

  const stream::EngineReply media = loop.get(client, base + "/vod/1001/v0/index.m3u8?vod=1001&t=x");
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.content_type, "application/vnd.apple.mpegurl");
  const hls::Playlist playlist = hls::Playlist::parse(media.body);
  ASSERT_EQ(playlist.segment_uris().size(), 2u);
  // The running port in this address shows that the placeholder was replaced. The count is
  // asserted first, so [0] exists.
  EXPECT_EQ(playlist.segment_uris()[0], base + "/vod/1001/v0/seg0.ts");
  EXPECT_EQ(playlist.key_count(), 1u);

  const stream::EngineReply key = loop.get(client, base + "/vod/1001/enc.key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body.size(), 16u);
  EXPECT_EQ(loop.get(client, base + "/vod/1001/a/playlist.m3u8").status, 200);
  // The first path would lead back to the key fetched above if its dots were resolved, yet it must
  // give 404, and so must its escaped form. An escaped slash does not separate folders: the
  // playlist that answers 200 above is not found under a%2F.
  for (const char* outside : {"/vod/1001/../1001/enc.key", "/vod/%2E%2E/vod/1001/enc.key", "/vod/1001/none.ts", "/vod",
                              "/vod/1001/a%2Fplaylist.m3u8"}) {
    EXPECT_EQ(loop.get(client, base + outside).status, 404) << outside;
  }
}

}  // namespace
}  // namespace zelk::testing
