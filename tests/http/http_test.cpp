// The web layer through a real server on a free port.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "app/http/error_log.h"
#include "app/http/http.h"
#include "tests/support/http_client.h"

namespace zelk::http {
namespace {

using testing::http_get;
using testing::raw_exchange;

Response echo_params(Request& request) {
  json::object body;
  body["path"] = std::string(request.path());
  for (const auto& [key, value] : request.query_items()) body[key] = value;
  return json_response(body);
}

namespace asio = boost::asio;

// A handler from a plain function of the request.
template <class F>
Handler plain(F f) {
  return [f](Request& request) -> asio::awaitable<Response> { co_return f(request); };
}

// A handler that answers "slow" after waiting `wait` on the loop's timer: other requests on the same
// loop go on meanwhile.
Handler slow(std::chrono::milliseconds wait) {
  return [wait](Request&) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return raw_response("slow");
  };
}

// A server on a free loopback port with one loop.
ServerOptions local_options() {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.io_threads = 1;
  return options;
}

class HttpLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new Router;
    router_->add("GET", "/items", "/{id}", plain([](Request& r) {
      return json_response(json::object{{"param", std::string(r.path_param("id"))}});
    }));
    router_->add("GET", "/items", "/special", plain([](Request&) { return raw_response("literal", 200, {}, "text/plain"); }));
    router_->add("GET", "/echo", "", plain(echo_params));
    router_->add("POST", "/echo", "", plain(echo_params));
    router_->add("GET", "/edge", "/", plain([](Request&) { return raw_response("tag"); }));
    router_->add("GET", "/boom", "", plain([](Request&) -> Response { throw std::runtime_error("boom"); }));
    // A failure of its own for the log test, so that no other test's line shares its second.
    router_->add("GET", "/burst", "", plain([](Request&) -> Response { throw std::runtime_error("burst"); }));
    router_->add("GET", "/missing", "", plain([](Request&) -> Response { throw HttpError(404); }));
    router_->add("GET", "/calm", "", plain([](Request&) { return raw_response("", 420); }));
    router_->add("GET", "/bind", "", plain([](Request& r) {
      Params p(r);
      const std::string mac = p.query("mac");
      const auto start = p.query_int_opt("start");
      const auto app = p.header_opt("X-Internal-App-Type");
      p.check();
      json::object body{{"mac", mac}, {"app", app ? json::value(*app) : json::value(nullptr)}};
      if (start) body["start"] = start->in_range ? json::value(start->value) : json::value("out of range");
      return json_response(body);
    }));
    router_->add("POST", "/record", "", plain([](Request& r) {
      Params p(r);
      const auto record = p.body_text_record({"token", "username"});
      p.check();
      if (!record) return json_response(nullptr);
      json::object body;
      for (const auto& [k, v] : *record) body[k] = v;
      return json_response(body);
    }));
    router_->add("GET", "/slow", "", slow(std::chrono::milliseconds(500)));
    ServerOptions options = local_options();
    options.header_limit = 2048;
    options.body_limit = 1024;
    server_ = new Server(*router_, options);
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
  }
  static int port() { return server_->port(); }

  static inline Router* router_ = nullptr;
  static inline Server* server_ = nullptr;
};

TEST_F(HttpLayerTest, RoutesLiteralsBeforeParametersAndDecodesOneSegment) {
  EXPECT_EQ(http_get(port(), "/items/special").body, "literal");
  EXPECT_EQ(http_get(port(), "/items/a%2Fb%20c").body, R"({"param":"a/b c"})");
  EXPECT_EQ(http_get(port(), "/items/%FF").body, "{\"param\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(http_get(port(), "/edge/").body, "tag");
}

TEST_F(HttpLayerTest, FrameworkAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, content_type;
  } cases[] = {
      {"GET", "/nowhere", 404, R"({"detail":"Not Found"})", "application/json"},
      {"GET", "/items", 404, R"({"detail":"Not Found"})", "application/json"},
      {"GET", "/items/a/b", 404, R"({"detail":"Not Found"})", "application/json"},
      {"DELETE", "/echo", 405, R"({"detail":"Method Not Allowed"})", "application/json"},
      {"GET", "/boom", 500, "Internal Server Error", "text/plain; charset=utf-8"},
      {"GET", "/missing", 404, R"({"detail":"Not Found"})", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    testing::HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    const auto reply = testing::http_request(port(), request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    ASSERT_NE(reply.header("Content-Type"), nullptr);
    EXPECT_EQ(*reply.header("Content-Type"), c.content_type);
  }
  testing::HttpRequest del;
  del.method = "DELETE";
  del.target = "/echo";
  const auto reply = testing::http_request(port(), del);
  ASSERT_NE(reply.header("Allow"), nullptr);
  EXPECT_EQ(*reply.header("Allow"), "GET, POST");
}

TEST_F(HttpLayerTest, QueryParsing) {
  struct Case {
    std::string query, body;
  } cases[] = {
      {"a=1&a=2", R"({"path":"/echo","a":"2"})"},
      {"a=x+y%21", R"({"path":"/echo","a":"x y!"})"},
      {"a=%zz%4", R"({"path":"/echo","a":"%zz%4"})"},
      {"flag&&b=", R"({"path":"/echo","flag":"","b":""})"},
      {"k=%FF", "{\"path\":\"/echo\",\"k\":\"\xEF\xBF\xBD\"}"},
      {"k=a=b", R"({"path":"/echo","k":"a=b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(http_get(port(), "/echo?" + c.query).body, c.body);
  }
}

TEST_F(HttpLayerTest, BindingAnswers422WithEveryFailure) {
  auto reply = http_get(port(), "/bind?start=12.5");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body,
            R"({"detail":[{"type":"missing","loc":["query","mac"],"msg":"Field required","input":null},)"
            R"({"type":"int_parsing","loc":["query","start"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"12.5"}]})");

  struct Case {
    std::string start;
    std::string body;
  } ints[] = {
      {"%2012%20", R"({"mac":"m","app":"tv","start":12})"},
      {"+12", R"({"mac":"m","app":"tv","start":12})"},
      {"-1_000", R"({"mac":"m","app":"tv","start":-1000})"},
      {"12.00", R"({"mac":"m","app":"tv","start":12})"},
      {"99999999999999999999999", R"({"mac":"m","app":"tv","start":"out of range"})"},
      {"-9223372036854775808", R"({"mac":"m","app":"tv","start":-9223372036854775808})"},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.start);
    reply = http_get(port(), "/bind?mac=m&start=" + c.start, {{"x-internal-app-type", "tv"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
  }
  // Header bytes are ISO-8859-1 characters.
  reply = http_get(port(), "/bind?mac=m", {{"X-Internal-App-Type", "caf\xE9"}});
  EXPECT_EQ(reply.body, R"({"mac":"m","app":"café"})");

  for (const std::string bad : {"", "0x10", "1__0", "_1", "1e3", "12.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(http_get(port(), "/bind?mac=m&start=" + bad).status, 422);
  }
}

TEST_F(HttpLayerTest, BodyRecordBinding) {
  struct Case {
    std::string content_type, body;
    int status;
    std::string answer;
  } cases[] = {
      {"application/json", "", 200, "null"},
      {"application/json", "null", 200, "null"},
      {"application/json", R"({"token":"t","x":1})", 200, R"({"token":"t"})"},
      {"", R"({"username":"u","token":"t"})", 200, R"({"token":"t","username":"u"})"},
      {"application/vnd.x+json; charset=utf-8", "{}", 200, "{}"},
      {"application/json", R"({"token":5})", 422, ""},
      {"application/json", R"({"token":123456789012345678901234})", 422, ""},
      {"application/json", R"({"token":null})", 422, ""},
      {"application/json", "[]", 422, ""},
      {"application/json", "{bad", 422, ""},
      {"text/plain", R"({"token":"t"})", 422, ""},
      // A 422 whose input cannot be written as JSON (an infinity) is the server's own failure.
      {"application/json", R"({"token":1e400})", 500, "Internal Server Error"},
      {"application/json", "[-1e400]", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    testing::HttpRequest request;
    request.method = "POST";
    request.target = "/record";
    if (!c.content_type.empty()) request.headers.emplace_back("Content-Type", c.content_type);
    request.body = c.body;
    const auto reply = testing::http_request(port(), request);
    EXPECT_EQ(reply.status, c.status);
    if (!c.answer.empty()) EXPECT_EQ(reply.body, c.answer);
  }
}

TEST_F(HttpLayerTest, StatusWithoutReasonPhraseAndHead) {
  const std::string answer = raw_exchange(port(), "GET /calm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n") + 2), "HTTP/1.1 420 \r\n");

  const std::string head = raw_exchange(port(), "HEAD /edge/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(HttpLayerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string answer = raw_exchange(
      port(), "GET /edge/ HTTP/1.1\r\nHost: x\r\n\r\nGET /items/special HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("tag"), std::string::npos);
  EXPECT_NE(answer.find("literal"), std::string::npos);
}

TEST_F(HttpLayerTest, MalformedRequestsGetA4xx) {
  struct Case {
    std::string bytes, status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /edge/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'),
       "HTTP/1.1 413 Content Too Large\r\n"},
      {"GET edge HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_exchange(port(), c.bytes);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n") + 2), c.status_line) << c.bytes.substr(0, 40);
  }
  // The server still serves afterwards.
  EXPECT_EQ(http_get(port(), "/edge/").body, "tag");
}

// Requests whose framing could be read two ways are refused and the connection ends, so that no
// body is ever taken for the next request.
TEST_F(HttpLayerTest, AmbiguousFramingIsRefusedAndCloses) {
  const std::string smuggled = "GET /edge/ HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  const std::string cases[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled,
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " + length +
          "\r\n\r\n0\r\n\r\n" + smuggled,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + smuggled,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0, " + length + "\r\n\r\n" + smuggled,
      "GET /edge/ HTTP/1.1\r\n\r\n" + smuggled,
      "GET /edge/ HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled,
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, bytes.find("\r\n\r\n")));
    const std::string answer = raw_exchange(port(), bytes);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n") + 2), "HTTP/1.1 400 Bad Request\r\n");
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer came back";
  }
  // Sound framings are served: a chunked body, equal repeated lengths, HTTP/1.0 without Host.
  const std::string sound[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "GET /edge/ HTTP/1.0\r\n\r\n",
  };
  for (const auto& bytes : sound) {
    SCOPED_TRACE(bytes.substr(0, bytes.find("\r\n")));
    const std::string answer = raw_exchange(port(), bytes);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n") + 2), "HTTP/1.1 200 OK\r\n");
  }
}

// A refused request's answer reaches a client that is still sending its body; an over-long target
// is told apart from over-long header fields.
TEST_F(HttpLayerTest, RefusalsReachTheClient) {
  for (int i = 0; i < 5; ++i) {
    const std::string answer = raw_exchange(
        port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'a'));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n") + 2), "HTTP/1.1 413 Content Too Large\r\n");
  }
  const std::string long_target = raw_exchange(port(), "GET /echo?q=" + std::string(4096, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(long_target.substr(0, long_target.find("\r\n") + 2), "HTTP/1.1 414 URI Too Long\r\n");
}

TEST_F(HttpLayerTest, AWaitingHandlerNeverStallsTheLoop) {
  const auto started = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [] { return http_get(port(), "/slow").body; });
  // The one loop holds the waiting request; other requests are answered meanwhile.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http_get(port(), "/edge/").body, "tag");
  const bool answered_while_waiting = slow.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  EXPECT_TRUE(answered_while_waiting || std::chrono::steady_clock::now() - started < std::chrono::milliseconds(500));
  EXPECT_EQ(slow.get(), "slow");
}

// During an outage every request fails the same way: the framework's error line is written for the
// first failure of a kind, and the rest are only counted, in one later line.
TEST_F(HttpLayerTest, RepeatedFailuresAreLoggedOnceWithTheirCount) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("root", sink);
  logger->set_pattern("%v");
  spdlog::set_default_logger(logger);
  flush_handler_exception_counts();  // counts of earlier tests are written before the capture starts
  sink->last_formatted();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(http_get(port(), "/burst").status, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  flush_handler_exception_counts();
  std::vector<std::string> lines = sink->last_formatted();
  spdlog::set_default_logger(previous);

  std::size_t failures = 0, written = 0;
  for (const auto& line : lines) {
    if (line.rfind("Exception in GET /burst: burst", 0) == 0) ++written;
    const auto at = line.find("Exception repeated ");
    if (at != std::string::npos && line.find("times: burst") != std::string::npos) failures += std::stoul(line.substr(at + 19));
  }
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 2u);  // a second boundary may fall inside the burst
  EXPECT_EQ(written + failures, 50u);
}

// Beyond its connection limit the server closes new connections at once and keeps serving the
// ones it holds.
TEST(HttpServer, RefusesConnectionsBeyondItsLimit) {
  Router router;
  router.add("GET", "/edge", "/", plain([](Request&) { return raw_response("tag"); }));
  ServerOptions options = local_options();
  options.max_connections = 2;
  Server server(router, options);
  server.start();

  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
  asio::ip::tcp::socket first(io), second(io), third(io);
  first.connect(at);
  second.connect(at);
  // The two held connections are served.
  const std::string request = "GET /edge/ HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(first, asio::buffer(request));
  char reply[512];
  EXPECT_GT(first.read_some(asio::buffer(reply)), 0u);
  third.connect(at);
  boost::system::error_code ec;
  asio::write(third, asio::buffer(request), ec);
  const std::size_t n = third.read_some(asio::buffer(reply), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Once one ends, a new connection is served again.
  first.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(http_get(server.port(), "/edge/").body, "tag");
  server.stop();
}

// A connection is closed once it has been idle for the timeout: silent, or stalled inside a head.
// Requests spaced closer than the timeout keep it open however long it lives, and a handler that
// takes longer than the timeout is waited for.
TEST(HttpServer, ClosesIdleConnectionsOnly) {
  Router router;
  router.add("GET", "/edge", "/", plain([](Request&) { return raw_response("tag"); }));
  router.add("GET", "/slow", "", slow(std::chrono::milliseconds(1500)));
  ServerOptions options = local_options();
  options.idle_timeout = std::chrono::seconds(1);
  Server server(router, options);
  server.start();

  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
  const auto connect = [&] {
    asio::ip::tcp::socket socket(io);
    socket.connect(at);
    const timeval limit{5, 0};  // a read that the server never ends fails the test instead of hanging
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  };
  // Reads until the peer closes.
  const auto wait_for_close = [](asio::ip::tcp::socket& socket) {
    char sink[256];
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(sink), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  };
  // Sends a request and reads its whole answer (heads and bodies here are small).
  const auto exchange = [](asio::ip::tcp::socket& socket, std::string_view target) {
    asio::write(socket, asio::buffer("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    char chunk[512];
    boost::system::error_code ec;
    while (!ec) {
      answer.append(chunk, socket.read_some(asio::buffer(chunk), ec));
      const auto head_end = answer.find("\r\n\r\n");
      const auto length_at = answer.find("Content-Length: ");
      if (head_end != std::string::npos && length_at < head_end &&
          answer.size() >= head_end + 4 + std::stoul(answer.substr(length_at + 16))) {
        return answer.substr(head_end + 4);
      }
    }
    return "failed: " + ec.message();
  };

  const auto start = std::chrono::steady_clock::now();
  auto silent = connect();
  auto stalled = connect();
  asio::write(stalled, asio::buffer(std::string_view("GET /edge/ HTTP/1.1\r\nHo")));
  for (auto* socket : {&silent, &stalled}) {
    wait_for_close(*socket);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(4));
  }

  auto busy = connect();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange(busy, "/edge/"), "tag") << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(exchange(busy, "/slow"), "slow");
  EXPECT_EQ(exchange(busy, "/edge/"), "tag");
  server.stop();
}

// The thread that runs the handler, as text: which loop served a request.
std::string loop_thread() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// A kept-alive client connection that reads answers one by one, pipelined or not.
class Connection {
 public:
  Connection(asio::io_context& io, unsigned short port) : socket_(io) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{10, 0};  // a read that the server never ends fails the test instead of hanging
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // The body of the next answer, or "failed: ..." when the connection ends first.
  std::string answer() {
    char chunk[512];
    boost::system::error_code ec;
    while (true) {
      const auto head_end = pending_.find("\r\n\r\n");
      const auto length_at = pending_.find("Content-Length: ");
      if (head_end != std::string::npos && length_at < head_end) {
        const std::size_t end = head_end + 4 + std::stoul(pending_.substr(length_at + 16));
        if (pending_.size() >= end) {
          std::string body = pending_.substr(head_end + 4, end - head_end - 4);
          pending_.erase(0, end);
          return body;
        }
      }
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return "failed: " + ec.message();
      pending_.append(chunk, n);
    }
  }
  std::string get(std::string_view target) {
    send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return answer();
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string pending_;
};

// Light connections share one loop instead of waking one loop each. A loop kept busy by two
// connections hands one on to an idle loop between two requests; requests already sent after it
// (pipelined) are answered in order, and the connection counts stay right.
TEST(HttpServer, ConnectionsFillALoopAndASaturatedLoopHandsOneOn) {
  Router router;
  router.add("GET", "/where", "", plain([](Request&) { return raw_response(loop_thread()); }));
  // About 2 ms of the loop's own time per request: nothing else runs on it meanwhile.
  router.add("GET", "/spin", "", plain([](Request& request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    return raw_response(std::string(request.query_items().front().second) + " " + loop_thread());
  }));
  ServerOptions options = local_options();
  options.io_threads = 3;
  options.max_connections = 4;
  Server server(router, options);
  server.start();

  asio::io_context io;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 4; ++i) connections.push_back(std::make_unique<Connection>(io, server.port()));
  const std::string first_loop = connections[0]->get("/where");
  for (auto& connection : connections) EXPECT_EQ(connection->get("/where"), first_loop);

  // Two clients spin the loop with two requests in flight each, until their loops differ.
  std::atomic<bool> apart{false};
  std::array<std::string, 2> last;
  const auto client = [&](int c) {
    Connection& connection = *connections[c];
    for (int n = 0; n < 2000 && !apart; n += 2) {
      connection.send("GET /spin?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                      "GET /spin?n=" + std::to_string(n + 1) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      for (int k = n; k < n + 2; ++k) {
        const std::string answer = connection.answer();
        const auto space = answer.find(' ');
        ASSERT_EQ(answer.substr(0, space), std::to_string(k)) << answer;
        last[c] = answer.substr(space + 1);
      }
      if (c == 1 && !last[0].empty() && last[0] != last[1]) apart = true;
    }
  };
  std::thread other(client, 0);
  client(1);
  apart = true;
  other.join();
  EXPECT_NE(last[0], last[1]) << "both connections stayed on one loop";
  EXPECT_TRUE(last[0] == first_loop || last[1] == first_loop);

  // Every connection is counted once: with all four closed, four new ones are served.
  connections.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 4; ++i) connections.push_back(std::make_unique<Connection>(io, server.port()));
  for (auto& connection : connections) EXPECT_EQ(connection->get("/spin?n=7").substr(0, 1), "7");
  server.stop();
}

}  // namespace
}  // namespace zelk::http
