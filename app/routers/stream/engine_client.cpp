#include "app/routers/stream/engine_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::stream {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Idle connections one loop keeps over all engines; beyond that the longest idle one is closed.
constexpr std::size_t kIdleLimit = 16;
// An idle connection older than this is closed rather than reused (libcurl's default, which the
// engine's own keep-alive time-out normally undercuts).
constexpr auto kIdleAge = std::chrono::seconds(118);
// How long a connection stays idle before it watches for the engine's close.
constexpr auto kWatchAfter = std::chrono::milliseconds(10);
// The header section of a reply, interim answers each on their own.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// The first read of a reply: its header and, for a playlist, a good part of the body.
constexpr std::size_t kFirstRead = 4096;
// The most of an announced body read at once.
constexpr std::size_t kReadStep = 256 * 1024;

[[noreturn]] void fail(const std::string& url, std::string_view what) {
  throw EngineError("engine GET " + url + ": " + std::string(what));
}

// Where a URL points, and the request that asks it.
struct Target {
  std::string host;      // a name or an address, without brackets
  std::string port;      // decimal
  unsigned short port_number = 80;
  std::string pool_key;  // host and port as written in the URL
  std::string request;   // the request line and headers
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Reads an http URL: host (a name, an IPv4 address or a bracketed IPv6 address), optional port,
// then path and query, sent as written; a fragment stays here. The request carries Host and
// Accept like libcurl's, bytes beyond ASCII in the path escaped as libcurl does.
Target parse_url(const std::string& url) {
  const std::string_view text(url);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || !equals_ignoring_case(text.substr(0, scheme_end), "http")) {
    fail(url, "only http URLs are fetched");
  }
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority_start), text.size());
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);

  Target target;
  std::string_view host_text;  // brackets included
  std::string_view after_host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) fail(url, "bad host");
    target.host = std::string(authority.substr(1, close - 1));
    error_code error;
    asio::ip::make_address_v6(target.host, error);
    if (error) fail(url, "bad host");
    host_text = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
  } else {
    const std::size_t colon = std::min(authority.find(':'), authority.size());
    host_text = authority.substr(0, colon);
    after_host = authority.substr(colon);
    if (host_text.empty() || !std::all_of(host_text.begin(), host_text.end(), is_name_char)) fail(url, "bad host");
    target.host = std::string(host_text);
  }
  unsigned port = 80;
  if (!after_host.empty()) {
    if (after_host[0] != ':') fail(url, "bad host");
    const std::string_view digits = after_host.substr(1);
    if (!digits.empty()) {
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
        fail(url, "bad port");
      }
    }
  }
  target.port = std::to_string(port);
  target.port_number = static_cast<unsigned short>(port);
  target.pool_key.append(host_text).append(":").append(target.port);

  std::string_view path = text.substr(authority_end);
  path = path.substr(0, path.find('#'));
  std::string& request = target.request;
  request.reserve(64 + path.size() + host_text.size());
  request.append("GET ");
  if (!path.starts_with('/')) request.push_back('/');
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) fail(url, "bad character in the path");
    if (byte < 0x80) {
      request.push_back(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      request.push_back('%');
      request.push_back(kHex[byte >> 4]);
      request.push_back(kHex[byte & 15]);
    }
  }
  request.append(" HTTP/1.1\r\nHost: ").append(host_text);
  if (port != 80) request.append(":").append(target.port);
  request.append("\r\nAccept: */*\r\n\r\n");
  return target;
}

// One connection to an engine, with what was read past the last reply (nothing, on a reused one).
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor), timer(executor) {
    buffer.reserve(kFirstRead);
  }

  // Closes the socket at `deadline` unless disarmed before: the operation in progress and any
  // later one fail. One timer for a whole call, not one per read or write.
  void arm(Clock::time_point deadline) {
    const std::uint64_t round = ++call_round;
    timed_out = false;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), round](const error_code& error) {
      if (error || self->call_round != round) return;
      self->timed_out = true;
      error_code ignored;
      self->socket.close(ignored);
    });
  }
  void disarm() {
    ++call_round;
    timer.cancel();
  }
  // An operation's error, or the time-out that caused it.
  error_code reason(const error_code& error) const { return timed_out ? error_code(beast::error::timeout) : error; }

  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::string pool_key;
  std::uint64_t call_round = 0;  // tells a late time-out from the current one
  bool timed_out = false;
  std::uint64_t idle_round = 0;  // likewise for idle events
  Clock::time_point idle_since;
  bool watched = false;  // an idle wait for input is pending
};

// Disarms a connection's deadline when a step ends, however it ends.
struct Armed {
  Armed(Connection& armed, Clock::time_point deadline) : connection(armed) { connection.arm(deadline); }
  ~Armed() { connection.disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  Connection& connection;
};

// The idle connections of one loop (an Asio service of its execution context). An idle connection
// keeps a wait for input pending: the engine closing it, or sending anything unasked, closes it. The
// wait is set kWatchAfter after the connection went idle, by one sweep for all that went idle
// meanwhile: under load a connection is taken again sooner, and setting and ending a wait for
// every call would cost a system call each. The lock only guards the list; it is never held across
// I/O.
class EnginePool : public asio::execution_context::service {
 public:
  using key_type = EnginePool;
  static asio::execution_context::id id;

  explicit EnginePool(asio::execution_context& context) : asio::execution_context::service(context) {}

  // The most recently used idle connection to pool_key, or none.
  std::shared_ptr<Connection> take(const std::string& pool_key) {
    std::lock_guard lock(mutex_);
    drop_aged(Clock::now());
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->pool_key != pool_key) continue;
      std::shared_ptr<Connection> connection = std::move(*it);
      idle_.erase(std::next(it).base());
      ++connection->idle_round;
      if (connection->watched) {
        connection->watched = false;
        error_code ignored;
        connection->socket.cancel(ignored);  // ends the idle wait
      }
      return connection;
    }
    return nullptr;
  }

  // Keeps a connection whose last reply ended cleanly, for the next call to the same engine.
  void give_back(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    const Clock::time_point now = Clock::now();
    drop_aged(now);
    if (idle_.size() >= kIdleLimit) {
      close(idle_.front());
      idle_.erase(idle_.begin());
    }
    connection->idle_since = now;
    ++connection->idle_round;
    idle_.push_back(std::move(connection));
    if (!sweep_) {
      sweep_.emplace(idle_.back()->socket.get_executor());
      sweep_->expires_after(kWatchAfter);
      sweep_->async_wait([this](const error_code& error) {
        if (!error) watch_idle();
      });
    }
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Connection>> idle;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      idle.swap(idle_);
      sweep_.reset();
    }
    for (const auto& connection : idle) close(connection);
  }

  // Sets the wait for input on every idle connection that has none yet.
  void watch_idle() {
    std::lock_guard lock(mutex_);
    sweep_.reset();
    for (const auto& connection : idle_) {
      if (connection->watched) continue;
      connection->watched = true;
      connection->socket.async_wait(
          tcp::socket::wait_read, [this, connection, round = connection->idle_round](const error_code& error) {
            if (error != asio::error::operation_aborted) on_idle_input(connection, round);
          });
    }
  }

  // Input on an idle connection is the engine's close (or bytes nobody asked for): close it.
  void on_idle_input(const std::shared_ptr<Connection>& connection, std::uint64_t round) {
    std::lock_guard lock(mutex_);
    if (connection->idle_round != round) return;  // taken since
    const auto it = std::find(idle_.begin(), idle_.end(), connection);
    if (it == idle_.end()) return;
    close(*it);
    idle_.erase(it);
  }

  void drop_aged(Clock::time_point now) {
    while (!idle_.empty() && now - idle_.front()->idle_since > kIdleAge) {
      close(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  static void close(const std::shared_ptr<Connection>& connection) {
    error_code ignored;
    connection->socket.close(ignored);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> idle_;  // longest idle first
  std::optional<asio::steady_timer> sweep_;        // while idle connections wait for their watch
  bool shut_down_ = false;
};

asio::execution_context::id EnginePool::id;

// Opens a connection: an address at once, a name through the loop's resolver, both within the
// connect deadline.
asio::awaitable<error_code> connect(Connection& connection, const Target& target, Clock::time_point deadline) {
  const Armed armed(connection, deadline);
  tcp::socket& socket = connection.socket;
  error_code error;
  const asio::ip::address address = asio::ip::make_address(target.host, error);
  if (!error) {
    const auto [connect_error] = co_await socket.async_connect(tcp::endpoint(address, target.port_number), kNoThrow);
    error = connection.reason(connect_error);
  } else {
    const auto executor = socket.get_executor();
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([resolver](const error_code& timer_error) {
      if (!timer_error) resolver->cancel();
    });
    const auto [resolve_error, endpoints] =
        co_await resolver->async_resolve(target.host, target.port, tcp::resolver::numeric_service, kNoThrow);
    timer.cancel();
    if (resolve_error) {
      co_return resolve_error == asio::error::operation_aborted ? error_code(beast::error::timeout) : resolve_error;
    }
    // Each address in turn while time remains.
    const auto [connect_error, endpoint] = co_await asio::async_connect(
        socket, endpoints, [&connection](const error_code&, const tcp::endpoint&) { return !connection.timed_out; },
        kNoThrow);
    error = connection.reason(connect_error);
  }
  if (!error) socket.set_option(tcp::no_delay(true), error);
  co_return error;
}

// One request and its reply on an open connection.
struct Exchange {
  error_code error;
  bool answered = false;  // a byte of a reply arrived
  bool reusable = false;  // the reply ended cleanly and the engine keeps the connection
  EngineReply reply;
};

asio::awaitable<Exchange> exchange(Connection& connection, const Target& target, Clock::time_point deadline,
                                   std::size_t body_limit) {
  Exchange out;
  const Armed armed(connection, deadline);
  tcp::socket& socket = connection.socket;
  beast::flat_buffer& buffer = connection.buffer;
  if (const auto [error, written] = co_await asio::async_write(socket, asio::buffer(target.request), kNoThrow);
      error) {
    out.error = connection.reason(error);
    co_return out;
  }

  // Read the header of the final reply, past interim 1xx answers.
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(body_limit);
    const auto [error, read] = co_await http::async_read_header(socket, buffer, *parser, kNoThrow);
    out.answered = out.answered || parser->got_some() || buffer.size() > 0;
    if (error) {
      out.error = connection.reason(error);
      co_return out;
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  http::response<http::string_body>& message = parser->get();

  // Read the body: one with an announced length straight from the socket into its string, which
  // is sized at once and filled as the bytes come (its pages are touched only then).
  if (!parser->is_done()) {
    if (parser->content_length() && !parser->chunked()) {
      const std::uint64_t announced = *parser->content_length();
      if (announced > body_limit) {
        out.error = http::error::body_limit;
        co_return out;
      }
      const auto length = static_cast<std::size_t>(announced);
      std::string& body = message.body();
      // Not cleared first: every byte is read into it before it is used. (The size given to the
      // callback can be the grown capacity, not `length`, in this standard library.)
      body.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
      std::size_t filled = asio::buffer_copy(asio::buffer(body.data(), length), buffer.data());
      buffer.consume(filled);
      while (filled < length) {
        // All that has come, in one call: Asio would read 64 KB per call.
        const auto [error, read] = co_await asio::async_read(
            socket, asio::buffer(body.data() + filled, std::min(length - filled, kReadStep)),
            [](const error_code& step_error, std::size_t) -> std::size_t {
              return step_error ? 0 : std::numeric_limits<std::size_t>::max();
            },
            kNoThrow);
        if (error) {
          out.error = error == asio::error::eof ? error_code(http::error::partial_message) : connection.reason(error);
          co_return out;
        }
        filled += read;
      }
    } else {
      const auto [error, read] = co_await http::async_read(socket, buffer, *parser, kNoThrow);
      if (error) {
        out.error = connection.reason(error);
        co_return out;
      }
    }
  }

  out.reusable = parser->keep_alive() && !parser->need_eof() && message.result_int() != 101 && buffer.size() == 0;
  out.reply.status = static_cast<long>(message.result_int());
  // The last Content-Type counts, as with libcurl.
  for (auto [field, end] = message.equal_range(http::field::content_type); field != end; ++field) {
    out.reply.content_type = std::string(field->value());
  }
  out.reply.body = std::move(message.body());
  co_return out;
}

std::string describe(const error_code& error, std::chrono::milliseconds after, std::size_t body_limit) {
  if (error == http::error::body_limit) return "body larger than " + std::to_string(body_limit) + " bytes";
  if (error == beast::error::timeout) return "timed out after " + std::to_string(after.count()) + " ms";
  return error.message();
}

}  // namespace

EngineClient::EngineClient(EngineOptions options) : options_(options) {}

asio::awaitable<EngineReply> EngineClient::get(std::string url) const {
  const EngineOptions options = options_;
  const Target target = parse_url(url);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  EnginePool& pool = asio::use_service<EnginePool>(asio::query(executor, asio::execution::context));
  const Clock::time_point deadline = Clock::now() + options.timeout;

  std::shared_ptr<Connection> connection = pool.take(target.pool_key);
  bool reused = connection != nullptr;
  for (;;) {
    if (connection == nullptr) {
      connection = std::make_shared<Connection>(executor);
      connection->pool_key = target.pool_key;
      const Clock::time_point connect_deadline = std::min(Clock::now() + options.connect_timeout, deadline);
      if (const error_code error = co_await connect(*connection, target, connect_deadline); error) {
        fail(url, "connect: " + describe(error, options.connect_timeout, options.body_limit));
      }
    }
    Exchange result = co_await exchange(*connection, target, deadline, options.body_limit);
    if (result.error) {
      // A kept-alive connection the engine closed before answering: once more on a fresh one.
      if (reused && !result.answered && result.error != beast::error::timeout) {
        connection.reset();
        reused = false;
        continue;
      }
      fail(url, describe(result.error, options.timeout, options.body_limit));
    }
    if (result.reusable) pool.give_back(std::move(connection));
    co_return std::move(result.reply);
  }
}

}  // namespace zelk::stream
