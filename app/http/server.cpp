#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "app/http/error_log.h"
#include "app/http/http.h"

namespace zelk::http {

boost::asio::awaitable<Response> run_handler(const Handler& handler, Request& request);
Response unmatched_response(const Router::Match& match);

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What is read of a refused request's body after its answer, so that the answer reaches a client
// that is still sending instead of being lost to a reset.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{2};
// Connections a loop takes before the next loop is used. A loop with a handful of connections
// sleeps and is woken for nearly every request, and on a loaded node each wake-up costs more than
// the request itself.
constexpr std::size_t kLoopFill = 16;
// The period over which a loop's load is measured, and the gap between its waits for events below
// which a busy loop is saturated (a loop with room waits thousands of times a second).
constexpr std::chrono::milliseconds kLoadPeriod{50};
constexpr std::chrono::milliseconds kSleepGap{10};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Refusals this close together are one spell, said once: while connections end and new ones take
// their descriptors, accepting may succeed and fail by turns.
constexpr std::chrono::seconds kRefusalSpell{1};

// Lays out the status line and the headers, with Content-Length. Writing it ourselves lets a status
// without a standard reason phrase go out with an empty one ("HTTP/1.1 420 ").
std::string serialize_head(const Response& response, bool close) {
  const std::string_view reason = response.reason ? std::string_view(*response.reason)
                                                  : reason_phrase(response.status);
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

Response plain_error(unsigned status) { return error_response(HttpError(status)); }

// Calls on_item with every element of a comma-separated field value, blanks around it removed.
template <class OnItem>
void for_each_list_item(std::string_view value, OnItem&& on_item) {
  constexpr std::string_view kBlanks = " \t";
  while (true) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    const auto first = item.find_first_not_of(kBlanks);
    item = first == std::string_view::npos ? std::string_view{} : item.substr(first, item.find_last_not_of(kBlanks) - first + 1);
    on_item(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The framing rules of a request head (RFC 9112 sections 3.2 and 6.3): an HTTP/1.1 request has
// exactly one Host; Content-Length values must agree; a transfer coding list must end in chunked,
// name it once and come without Content-Length. False: answer 400 and close.
bool framing_is_sound(const bhttp::request_parser<bhttp::string_body>::value_type& message) {
  const std::size_t hosts = message.count(bhttp::field::host);
  if (hosts > 1 || (message.version() >= 11 && hosts != 1)) return false;

  std::optional<std::string_view> length;
  bool lengths_agree = true;
  for (auto [field, end] = message.equal_range(bhttp::field::content_length); field != end; ++field) {
    for_each_list_item(field->value(), [&](std::string_view item) {
      lengths_agree = lengths_agree && (!length || *length == item);
      length = item;
    });
  }
  if (!lengths_agree) return false;

  int codings = 0, chunked = 0;
  bool chunked_last = false;
  for (auto [field, end] = message.equal_range(bhttp::field::transfer_encoding); field != end; ++field) {
    for_each_list_item(field->value(), [&](std::string_view item) {
      const std::string_view coding = item.substr(0, item.find_first_of("; \t"));  // without parameters
      if (coding.empty()) return;
      ++codings;
      chunked_last = beast::iequals(coding, "chunked");
      chunked += chunked_last;
    });
  }
  return codings == 0 || (!length && chunked_last && chunked == 1);
}

// How loaded an event loop is, from its thread's own counters: the CPU time it used and how often
// it slept waiting for events, over periods of at least kLoadPeriod ended by a request of its own.
// Only its thread samples; any thread reads the outcome, which goes stale when the loop stops
// sampling because it has no requests.
class LoopLoad {
 public:
  enum State : int { kRoomy, kBusy, kSaturated };

  State at(std::chrono::steady_clock::time_point now) const {
    if (now.time_since_epoch().count() >= valid_until_.load(std::memory_order_relaxed)) return kRoomy;
    return static_cast<State>(state_.load(std::memory_order_relaxed));
  }

  // Ends a period once it is long enough. True when the loop is saturated and has not yet given a
  // connection away in this period.
  bool sample(std::chrono::steady_clock::time_point now) {
    const auto elapsed = now - period_start_;
    if (elapsed < kLoadPeriod) return saturated() && !shed_;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const std::chrono::microseconds cpu = to_duration(usage.ru_utime) + to_duration(usage.ru_stime);
    const long sleeps = usage.ru_nvcsw;  // voluntary switches: waits for events
    const auto used = cpu - cpu_at_;
    // A first period, or one after a pause in requests, tells nothing of the present load.
    const bool fresh = elapsed < 4 * kLoadPeriod;
    // Full: it hardly ever waited for events, and ran for at least half the time (less means that
    // the machine, not this loop, is short of time). Saturated: two periods running.
    const bool full = fresh && (sleeps - sleeps_at_) * kSleepGap < elapsed && used * 2 >= elapsed;
    full_periods_ = full ? full_periods_ + 1 : 0;
    const State state = saturated() ? kSaturated : fresh && used * 10 >= elapsed * 8 ? kBusy : kRoomy;
    period_start_ = now;
    cpu_at_ = cpu;
    sleeps_at_ = sleeps;
    shed_ = false;
    state_.store(state, std::memory_order_relaxed);
    valid_until_.store((now + 2 * kLoadPeriod).time_since_epoch().count(), std::memory_order_relaxed);
    return saturated();
  }

  void shed() { shed_ = true; }

 private:
  bool saturated() const { return full_periods_ >= 2; }
  static std::chrono::microseconds to_duration(const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  }

  std::atomic<int> state_{kRoomy};
  std::atomic<std::chrono::steady_clock::rep> valid_until_{0};
  // The loop thread's own.
  std::chrono::steady_clock::time_point period_start_{};
  std::chrono::microseconds cpu_at_{0};
  long sleeps_at_ = 0;
  int full_periods_ = 0;
  bool shed_ = false;
};

// One event loop and what belongs to it.
struct Loop {
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};  // its sockets are used by its thread only
  std::size_t in_flight = 0;  // requests of this loop being handled
  std::atomic<std::size_t> connections{0};  // client connections it holds
  LoopLoad load;
};

// The loops, and where a connection goes: new ones fill the loops in order, kLoopFill each, and a
// loop that is saturated hands one connection a period on to the first loop with room. A moderate
// load is so carried by a few loops that find work waiting, instead of waking every core for each
// request, and a load that one loop cannot carry spreads until it can.
class Placement {
 public:
  Placement(const std::vector<std::unique_ptr<Loop>>& loops, std::size_t fill, std::size_t most)
      : loops_(loops), fill_(fill), most_(most) {}

  // The loop for a new connection: the first one that holds fewer than its fill and is not
  // saturated, or once all are filled, the one that holds fewest.
  Loop& place() const {
    const auto now = std::chrono::steady_clock::now();
    Loop* fewest = loops_.front().get();
    std::size_t fewest_held = SIZE_MAX;
    for (const auto& loop : loops_) {
      const std::size_t held = loop->connections.load(std::memory_order_relaxed);
      if (held < fill_ && loop->load.at(now) != LoopLoad::kSaturated) return *loop;
      if (held < fewest_held) fewest = loop.get(), fewest_held = held;
    }
    return *fewest;
  }

  // Called by a connection of `loop` between two requests, on the loop's thread: the loop it should
  // move to, or null to stay.
  Loop* move_from(Loop& loop) const {
    const auto now = std::chrono::steady_clock::now();
    if (!loop.load.sample(now) || loop.connections.load(std::memory_order_relaxed) < 2) return nullptr;
    for (const auto& other : loops_) {
      if (other.get() != &loop && other->load.at(now) == LoopLoad::kRoomy &&
          other->connections.load(std::memory_order_relaxed) < most_) {
        loop.load.shed();
        return other.get();
      }
    }
    return nullptr;
  }

 private:
  const std::vector<std::unique_ptr<Loop>>& loops_;
  const std::size_t fill_;
  const std::size_t most_;  // connections a loop may take by a move
};

struct Shared {
  const Router& router;
  const ServerOptions options;
  std::atomic<std::size_t> connections{0};
  std::size_t max_connections = 0;
  std::size_t max_in_flight_per_loop = 1;
  const Placement* placement = nullptr;
};

// The deadline of a connection: one timer that is armed again only when it fires early, so that
// moving the deadline on, which every request does twice, costs no timer operation.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~Deadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The connection is closed when `after` has passed without a further call.
  void expires_after(std::chrono::steady_clock::duration after) {
    const auto at = std::chrono::steady_clock::now() + after;
    state_->at = at;
    if (at < state_->timer.expiry()) arm(state_);  // earlier than the timer: it must fire sooner
  }
  void expires_never() { state_->at = std::chrono::steady_clock::time_point::max(); }

 private:
  struct State {
    explicit State(tcp::socket& s) : timer(s.get_executor(), std::chrono::steady_clock::time_point::max()), socket(&s) {}
    asio::steady_timer timer;  // not waiting until a first deadline is set
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    tcp::socket* socket;  // null once the connection has ended
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->at);
    state->timer.async_wait([state](beast::error_code ec) {
      if (ec || state->socket == nullptr) return;  // re-armed, or the connection has ended
      if (std::chrono::steady_clock::now() < state->at) return arm(state);
      beast::error_code ignored;
      state->socket->close(ignored);  // what is waiting on the connection ends with an error
    });
  }

  std::shared_ptr<State> state_;
};

class Session {
 public:
  Session(tcp::socket socket, beast::flat_buffer buffer, Shared& shared, Loop& loop)
      : socket_(std::move(socket)), deadline_(socket_), buffer_(std::move(buffer)), shared_(shared), loop_(loop) {}

  // Where the connection goes on once run() has returned without closing it, or null.
  Loop* moving_to() const { return moving_to_; }
  // The connection's descriptor and what was read of it but not used, for the loop it moves to.
  std::pair<tcp::socket::native_handle_type, beast::flat_buffer> release() {
    return {socket_.release(), std::move(buffer_)};
  }

  asio::awaitable<void> run() {
    const ServerOptions& options = shared_.options;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);
      deadline_.expires_after(options.idle_timeout);
      auto [ec, ignored] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_tuple);
      if (!ec && !framing_is_sound(parser.get())) co_return co_await refuse(400);
      if (!ec && !parser.is_done()) {
        std::tie(ec, ignored) = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return close();  // the client left, or the deadline closed the connection
      }
      if (ec == bhttp::error::header_limit) {
        // The request line may already be read (its target is known) or still be in the buffer.
        const bool line_read = !parser.get().target().empty() || request_line_in_buffer();
        co_return co_await refuse(line_read ? 431 : 414);
      }
      if (ec == bhttp::error::body_limit) co_return co_await refuse(413);
      if (ec) co_return co_await refuse(400);

      auto& message = parser.get();
      const bool close_after = !message.keep_alive();
      const bool head = message.method() == bhttp::verb::head;
      HeaderList headers;
      headers.reserve(16);
      for (const auto& field : message) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      Request request(std::string(message.method_string()), std::string(message.target()),
                      std::move(headers), std::move(message.body()));
      if (request.target().empty() || request.target().front() != '/') co_return co_await refuse(400);

      Response response;
      Router::Match match = shared_.router.match(request.method(), request.path());
      if (!match.handler) {
        response = unmatched_response(match);
      } else if (loop_.in_flight >= shared_.max_in_flight_per_loop) {
        response = plain_error(503);
      } else {
        request.set_path_params(std::move(match.params));
        ++loop_.in_flight;
        deadline_.expires_never();
        response = co_await run_handler(*match.handler, request);
        --loop_.in_flight;
      }
      if (!co_await send(std::move(response), head, close_after) || close_after) co_return close();
      if ((moving_to_ = shared_.placement->move_from(loop_)) != nullptr) co_return;
    }
  }

 private:
  // Writes the answer: its head and its body in one gathered write, the body not copied.
  asio::awaitable<bool> send(Response response, bool head_only, bool close_after) {
    const std::string head = serialize_head(response, close_after);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(response.body)};
    deadline_.expires_after(shared_.options.idle_timeout);
    // Asio would hand the socket 64 KB per call: a playlist's answer would take two sends.
    const auto whole = [](const beast::error_code& error, std::size_t) -> std::size_t {
      return error ? 0 : std::numeric_limits<std::size_t>::max();
    };
    auto [ec, written] = co_await asio::async_write(socket_, buffers, whole, use_tuple);
    co_return !ec;
  }

  // Answers a request that cannot be served and ends the connection. What the client still sends is
  // read and dropped for a bounded time, so that the answer is not lost to a reset.
  asio::awaitable<void> refuse(unsigned status) {
    if (!co_await send(plain_error(status), false, true)) co_return close();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    deadline_.expires_after(kDrainTime);
    std::size_t drained = 0;
    std::array<char, 16 * 1024> sink;
    while (drained < kDrainLimit) {
      auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
      if (read_ec) break;
      drained += n;
    }
    close();
  }

  // Whether the unparsed bytes hold a whole line: a head over the limit whose request line is still
  // open has an over-long target.
  bool request_line_in_buffer() const {
    const auto data = buffer_.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    return bytes.find('\n') != std::string_view::npos;
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  Deadline deadline_;
  beast::flat_buffer buffer_;
  Shared& shared_;
  Loop& loop_;
  Loop* moving_to_ = nullptr;
};

// Client connections that fit the descriptor limit beside what the process holds itself: per loop a
// connection to each store and a few kept-alive engine connections, and some to spare.
std::size_t fitted_max_connections(unsigned loops) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = 1024;
  const std::size_t descriptors =
      limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserved = 64 + std::size_t{loops} * 24;
  return descriptors > reserved + 16 ? descriptors - reserved : 16;
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

struct Server::Impl {
  Impl(const Router& router, ServerOptions options) : shared{router, std::move(options)} {
    unsigned count = shared.options.io_threads;
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
    shared.max_in_flight_per_loop = std::max<std::size_t>(1, (shared.options.max_in_flight + count - 1) / count);
    // A loop takes no more connections than it may have requests in flight, unless all are as full.
    std::size_t fill = std::min(kLoopFill, shared.max_in_flight_per_loop);
    placement.emplace(loops, fill, shared.max_in_flight_per_loop);
    shared.placement = &*placement;
    shared.max_connections = shared.options.max_connections != 0 ? shared.options.max_connections
                                                                 : fitted_max_connections(count);
    const tcp::endpoint endpoint(asio::ip::make_address(shared.options.host), shared.options.port);
    acceptor.emplace(loops[0]->io);
    protocol = endpoint.protocol();
    acceptor->open(protocol);
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
  }

  // Accepts on the first loop and hands each connection to the loop that the placement picks.
  asio::awaitable<void> accept() {
    // The last accept refused for want of descriptors: a spell of them is reported once.
    std::optional<std::chrono::steady_clock::time_point> refused_at;
    asio::steady_timer pause(loops[0]->io);
    while (true) {
      Loop& loop = placement->place();
      auto [ec, socket] = co_await acceptor->async_accept(loop.io, use_tuple);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (out_of_descriptors(ec)) {
        // Out of descriptors: say so once, and wait for connections to end instead of spinning.
        const auto now = std::chrono::steady_clock::now();
        if (!refused_at || now - *refused_at > kRefusalSpell) {
          spdlog::error("accept: {}; new connections wait until descriptors are free", ec.message());
        }
        refused_at = now;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      if (ec) continue;
      if (shared.connections.load(std::memory_order_relaxed) >= shared.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);  // refused at once: the server is at its connection limit
        continue;
      }
      shared.connections.fetch_add(1, std::memory_order_relaxed);
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      serve(loop, std::move(socket), {});
    }
  }

  // Serves a client connection on its loop until it ends, or until it moves on to another loop.
  void serve(Loop& loop, tcp::socket socket, beast::flat_buffer buffer) {
    loop.connections.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(
        loop.io,
        [this, &loop, socket = std::move(socket), buffer = std::move(buffer)]() mutable -> asio::awaitable<bool> {
          Session session(std::move(socket), std::move(buffer), shared, loop);
          co_await session.run();
          Loop* next = session.moving_to();
          if (next == nullptr) co_return false;
          // The descriptor is registered with the next loop here, as an accepted one is.
          auto [descriptor, unread] = session.release();
          tcp::socket moved(next->io);
          beast::error_code ec;
          moved.assign(protocol, descriptor, ec);
          if (ec) {
            ::close(descriptor);
            co_return false;
          }
          serve(*next, std::move(moved), std::move(unread));
          co_return true;
        },
        [this, &loop](std::exception_ptr, bool moved) {
          loop.connections.fetch_sub(1, std::memory_order_relaxed);
          if (!moved) shared.connections.fetch_sub(1, std::memory_order_relaxed);
        });
  }

  // Once a second: the counts of the error lines that were left out.
  asio::awaitable<void> housekeeping() {
    asio::steady_timer timer(loops[0]->io);
    while (acceptor->is_open()) {
      timer.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return;
      flush_handler_exception_counts();
    }
  }

  Shared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<Placement> placement;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(); }

unsigned short Server::port() const { return impl_->acceptor->local_endpoint().port(); }

void Server::start() {
  asio::co_spawn(impl_->loops[0]->io, impl_->accept(), asio::detached);
  asio::co_spawn(impl_->loops[0]->io, impl_->housekeeping(), asio::detached);
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([&io = loop->io] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
}

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& loop : impl_->loops) loop->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  // Destroying the loops ends every connection and every coroutine still waiting.
  impl_->acceptor.reset();
  impl_->loops.clear();
}

}  // namespace zelk::http
