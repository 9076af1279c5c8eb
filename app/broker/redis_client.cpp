#include "app/broker/redis_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>

#include "app/broker/resp_reader.h"
#include "app/text/text.h"

namespace zelk::broker {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct RedisClient::Config {
  Endpoint endpoint;
  ClientOptions options;
  std::string where;  // "redis host:port: ", the start of every error text
};

struct RedisClient::Tracked {
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
};

namespace {

using Config = RedisClient::Config;

using resp::Reply;
using resp::RespReader;
using Replies = std::vector<Reply>;

// The stream buffer of a connection. It holds reply headers and small values only: a bulk whose
// rest is larger than kDirectRead is read from the socket straight into its own string, so the
// buffer never grows, whatever the size of the values.
constexpr std::size_t kBufferSize = 64 * 1024;

// Appends one command as a RESP array of bulk strings.
template <typename Range>
void append_argv(std::string& wire, const Range& argv) {
  char digits[24];
  const auto number = [&](char type, std::size_t n) {
    wire += type;
    wire.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    wire += "\r\n";
  };
  number('*', std::size(argv));
  for (const auto& arg : argv) {
    number('$', arg.size());
    wire.append(arg);
    wire += "\r\n";
  }
}

void append_command(std::string& wire, std::initializer_list<std::string_view> argv) { append_argv(wire, argv); }

std::exception_ptr failure(const Config& config, std::string_view what) {
  return std::make_exception_ptr(RedisError(config.where + std::string(what)));
}

}  // namespace

// A command (or several, sent together) waiting for its replies.
struct Request {
  enum class Kind : std::uint8_t {
    read,       // sent once more on a fresh connection when its connection is lost
    once,       // never sent twice
    handshake,  // AUTH or SELECT of the connection itself
  };
  // The waiting caller's completion handler, type-erased.
  struct Handler {
    virtual ~Handler() = default;
    virtual void complete(std::exception_ptr error, Replies replies) = 0;
  };
  template <typename H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H h) : handler(std::move(h)) {}
    void complete(std::exception_ptr error, Replies replies) override { std::move(handler)(error, std::move(replies)); }
    H handler;
  };

  Request(Kind k, std::size_t n, Clock::time_point d) : commands(n), kind(k), deadline(d) {}

  std::string wire;
  std::size_t commands;
  Kind kind;
  bool retried = false;
  bool shareable = false;  // a GET that later identical GETs may join while it is not yet sent
  Clock::time_point deadline;  // max: none
  Replies replies;
  std::unique_ptr<Handler> handler;  // none for a handshake
  std::vector<std::unique_ptr<Handler>> joined;  // callers of identical GETs, given the same outcome
};

// One connection to one store, used on one loop only: a queue of requests in the order they were
// issued, whose first `written_` entries are on the wire. The reader hands each reply to the
// front; a watchdog fails the front at its deadline.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::shared_ptr<const Config> config)
      : executor_(std::move(executor)),
        config_(std::move(config)),
        buffer_(std::make_unique<char[]>(kBufferSize)),
        resolver_(executor_),
        backoff_timer_(executor_),
        connect_timer_(executor_),
        watchdog_(executor_) {}

  const asio::any_io_executor& executor() const { return executor_; }
  const Config& config() const { return *config_; }

  void submit(std::shared_ptr<Request> request) {
    if (closed_) return fail(*request, "client closed");
    if (request->shareable && join(*request)) return;
    queue_.push_back(std::move(request));
    arm_watchdog();
    if (state_ == State::idle) {
      start_connect();
    } else if (state_ == State::ready) {
      write_soon();
    }
  }

  // The client is gone: fails what waits and closes the socket.
  void close() {
    closed_ = true;
    drop_link();
    backoff_timer_.cancel();
    connect_timer_.cancel();
    watchdog_.cancel();
    fail_all("client closed");
  }

 private:
  enum class State : std::uint8_t { idle, backing_off, connecting, ready };

  // One TCP connection; callbacks of a link that is no longer link_ do nothing.
  struct Link {
    explicit Link(const asio::any_io_executor& executor) : socket(executor) {}
    tcp::socket socket;
    RespReader reader;
    std::size_t begin = 0, end = 0;  // unread bytes of the stream buffer
    bool writing = false;
    std::vector<std::shared_ptr<Request>> in_write;  // kept alive until their bytes are sent
    std::vector<asio::const_buffer> buffers;
  };

  // --- connecting ---

  void start_connect() {
    auto link = std::make_shared<Link>(executor_);
    link_ = link;
    if (failures_ == 0) return open(link);
    // Consecutive failed connects wait 10 ms, 20 ms, ... up to 200 ms before the next try.
    const auto delay = std::min(std::chrono::milliseconds(10 << std::min(failures_ - 1, 5)), std::chrono::milliseconds(200));
    if (Clock::now() >= last_failure_ + delay) return open(link);
    state_ = State::backing_off;
    backoff_timer_.expires_at(last_failure_ + delay);
    backoff_timer_.async_wait([self = shared_from_this(), link](error_code ec) {
      if (!ec && link == self->link_) self->open(link);
    });
  }

  void open(const std::shared_ptr<Link>& link) {
    state_ = State::connecting;
    const auto& options = config_->options;
    connect_timer_.expires_after(options.connect_timeout);
    connect_timer_.async_wait([self = shared_from_this(), link](error_code ec) {
      if (ec || link != self->link_ || self->state_ != State::connecting) return;
      self->connect_failed("connect timed out after " + std::to_string(self->config_->options.connect_timeout.count()) + " ms");
    });
    const Endpoint& e = config_->endpoint;
    error_code ec;
    const auto address = asio::ip::make_address(e.host, ec);
    if (!ec) {
      link->socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(e.port)),
                                 [self = shared_from_this(), link](error_code ec) { self->connected(link, ec); });
      return;
    }
    resolver_.async_resolve(e.host, std::to_string(e.port),
                            [self = shared_from_this(), link](error_code ec, tcp::resolver::results_type results) {
                              if (link != self->link_) return;
                              if (ec) return self->connect_failed(ec.message());
                              asio::async_connect(link->socket, results, [self, link](error_code ec, const tcp::endpoint&) {
                                self->connected(link, ec);
                              });
                            });
  }

  void connected(const std::shared_ptr<Link>& link, error_code ec) {
    if (link != link_) return;
    connect_timer_.cancel();
    if (ec) return connect_failed(ec.message());
    state_ = State::ready;
    link->socket.set_option(tcp::no_delay(true), ec);
    link->socket.set_option(asio::socket_base::keep_alive(true), ec);
    // AUTH and SELECT go first, pipelined with what waits; their deadline is no later than the
    // first waiting command's.
    const Endpoint& e = config_->endpoint;
    auto deadline = Clock::now() + config_->options.command_timeout;
    if (!queue_.empty()) deadline = std::min(deadline, queue_.front()->deadline);
    if (e.database != 0) {
      auto select = std::make_shared<Request>(Request::Kind::handshake, 1, deadline);
      append_command(select->wire, {"SELECT", std::to_string(e.database)});
      queue_.push_front(std::move(select));
    }
    if (e.password) {
      auto auth = std::make_shared<Request>(Request::Kind::handshake, 1, deadline);
      append_command(auth->wire, {"AUTH", *e.password});
      queue_.push_front(std::move(auth));
    }
    arm_watchdog();
    read_more(link);
    write_more();
  }

  void connect_failed(std::string_view why) {
    drop_link();
    ++failures_;
    last_failure_ = Clock::now();
    fail_all("cannot connect: " + std::string(why));
  }

  // --- writing ---

  // A GET identical to one that waits unsent behind the last command other than a read takes that
  // one's reply: the store answers it after both callers asked, and no write of theirs can fall
  // between. True when joined.
  bool join(Request& request) {
    constexpr std::size_t kLookBack = 16;  // unsent requests looked at, newest first
    const std::size_t oldest = std::max(written_, queue_.size() > kLookBack ? queue_.size() - kLookBack : 0);
    for (std::size_t i = queue_.size(); i > oldest; --i) {
      Request& waiting = *queue_[i - 1];
      if (waiting.kind != Request::Kind::read) return false;
      if (waiting.shareable && waiting.wire == request.wire) {
        waiting.joined.push_back(std::move(request.handler));
        return true;
      }
    }
    return false;
  }

  // Writes once the handlers that are ready now have run, so that the commands of requests that
  // came in together go out in one write.
  void write_soon() {
    if (write_posted_) return;
    write_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      self->write_posted_ = false;
      self->write_more();
    });
  }

  // Writes what waits, in one gathered write, while the pipeline has room.
  void write_more() {
    if (state_ != State::ready || link_->writing) return;
    Link& link = *link_;
    link.buffers.clear();
    link.in_write.clear();
    const std::size_t depth = config_->options.pipeline_depth;
    while (written_ < queue_.size()) {
      const auto& request = queue_[written_];
      if (in_flight_ > 0 && in_flight_ + request->commands > depth) break;
      in_flight_ += request->commands;
      ++written_;
      link.buffers.push_back(asio::buffer(request->wire));
      link.in_write.push_back(request);
    }
    if (link.in_write.empty()) return;
    link.writing = true;
    asio::async_write(link.socket, link.buffers, [self = shared_from_this(), link = link_](error_code ec, std::size_t) {
      link->writing = false;
      link->in_write.clear();
      if (link != self->link_) return;
      if (ec) return self->lost(ec.message());
      self->write_more();
    });
  }

  // --- reading ---

  void read_more(const std::shared_ptr<Link>& link) {
    if (link->reader.wants_direct()) {
      // The reader has taken every buffered byte into the value. The rest of the value goes
      // straight into it, and what follows it into the stream buffer: a read that comes back short
      // then means the socket is drained, and the next read waits for data instead of trying.
      link->begin = link->end = 0;
      const std::array<asio::mutable_buffer, 2> into{link->reader.direct(), asio::buffer(buffer_.get(), kBufferSize)};
      link->socket.async_read_some(into, [self = shared_from_this(), link](error_code ec, std::size_t n) {
        if (link != self->link_) return;
        if (ec) return self->lost(closed_text(ec));
        const std::size_t into_value = std::min(n, link->reader.direct().size());
        link->reader.filled(into_value);
        link->end = n - into_value;
        self->take_replies(link);
      });
      return;
    }
    // Keep the unread part (a piece of a header line) at the start.
    if (link->begin > 0) {
      std::memmove(buffer_.get(), buffer_.get() + link->begin, link->end - link->begin);
      link->end -= link->begin;
      link->begin = 0;
    }
    link->socket.async_read_some(asio::buffer(buffer_.get() + link->end, kBufferSize - link->end),
                                 [self = shared_from_this(), link](error_code ec, std::size_t n) {
                                   if (link != self->link_) return;
                                   if (ec) return self->lost(closed_text(ec));
                                   link->end += n;
                                   self->take_replies(link);
                                 });
  }

  static std::string closed_text(error_code ec) {
    return ec == asio::error::eof ? "connection closed by the store" : "connection lost: " + ec.message();
  }

  void take_replies(const std::shared_ptr<Link>& link) {
    const char* p = buffer_.get() + link->begin;
    const char* end = buffer_.get() + link->end;
    for (;;) {
      const auto status = link->reader.parse(p, end);
      link->begin = p - buffer_.get();
      if (status == RespReader::Status::more) break;
      if (status == RespReader::Status::bad) return lost("reply is not RESP");
      deliver(link->reader.take());
      if (link != link_) return;
    }
    read_more(link);
    write_more();
  }

  void deliver(Reply reply) {
    if (written_ == 0) return lost("reply without a command");
    failures_ = 0;
    auto& front = queue_.front();
    front->replies.push_back(std::move(reply));
    if (front->replies.size() < front->commands) return;
    auto request = std::move(front);
    queue_.pop_front();
    --written_;
    in_flight_ -= request->commands;
    if (request->kind != Request::Kind::handshake) return complete(*request, nullptr);
    const Reply& r = request->replies.front();
    if (r.type == Reply::Type::error) {
      // A refused password or database fails everything on this connection; what() holds the
      // store's error text, never the password.
      const std::string command = request->wire.find("AUTH") != std::string::npos ? "AUTH" : "SELECT";
      drop_link();
      ++failures_;
      last_failure_ = Clock::now();
      fail_all(command + " refused: " + r.text);
    }
  }

  // --- losing a connection ---

  // The connection is closed, broken or hung. Commands on it that may have reached the store
  // fail, except reads not yet sent twice: those go out again, in order, on a fresh connection.
  void lost(std::string_view why) {
    drop_link();
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Request>> again;
    for (std::size_t i = 0; i < written_; ++i) {
      auto request = std::move(queue_[i]);
      if (request->kind == Request::Kind::handshake) continue;
      if (request->deadline <= now) {
        fail(*request, timed_out_text());
      } else if (request->kind == Request::Kind::read && !request->retried) {
        request->retried = true;
        request->replies.clear();
        again.push_back(std::move(request));
      } else {
        fail(*request, why);
      }
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(written_));
    queue_.insert(queue_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
    written_ = 0;
    if (!queue_.empty()) start_connect();
  }

  void drop_link() {
    if (link_) {
      error_code ignored;
      link_->socket.close(ignored);
      link_.reset();
    }
    resolver_.cancel();
    state_ = State::idle;
    in_flight_ = 0;
  }

  // --- time-outs ---

  // One wait at a time, for the front's deadline: the queue is in issue order and every command
  // has the same time-out, so the front is the first to expire.
  void arm_watchdog() {
    if (watchdog_armed_ || queue_.empty() || queue_.front()->deadline == Clock::time_point::max()) return;
    watchdog_armed_ = true;
    watchdog_.expires_at(queue_.front()->deadline);
    watchdog_.async_wait([self = shared_from_this()](error_code ec) {
      self->watchdog_armed_ = false;
      if (ec || self->closed_) return;
      self->expire();
    });
  }

  void expire() {
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.front()->deadline <= now) {
      if (written_ > 0) {
        // The store has not answered in time: this connection cannot be trusted any more.
        lost(timed_out_text());
        continue;
      }
      auto request = std::move(queue_.front());
      queue_.pop_front();
      fail(*request, timed_out_text());
    }
    arm_watchdog();
  }

  std::string timed_out_text() const {
    return "timed out after " + std::to_string(config_->options.command_timeout.count()) + " ms";
  }

  // --- completing ---

  void complete(Request& request, std::exception_ptr error) {
    if (!request.handler) return;
    // Posted, so that the caller resumes outside this connection's code.
    for (auto& joined : request.joined) {
      asio::post(executor_, [handler = std::move(joined), error, replies = request.replies]() mutable {
        handler->complete(error, std::move(replies));
      });
    }
    asio::post(executor_, [handler = std::move(request.handler), error, replies = std::move(request.replies)]() mutable {
      handler->complete(error, std::move(replies));
    });
  }

  void fail(Request& request, std::string_view why) { complete(request, failure(*config_, why)); }

  void fail_all(std::string_view why) {
    auto queue = std::move(queue_);
    queue_.clear();
    written_ = 0;
    for (auto& request : queue) fail(*request, why);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<const Config> config_;
  std::unique_ptr<char[]> buffer_;  // the stream buffer, reused by every link of this connection
  tcp::resolver resolver_;
  asio::steady_timer backoff_timer_;
  asio::steady_timer connect_timer_;
  asio::steady_timer watchdog_;
  std::shared_ptr<Link> link_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::size_t written_ = 0;    // requests at the front of queue_ that are on the wire
  std::size_t in_flight_ = 0;  // their commands
  State state_ = State::idle;
  int failures_ = 0;  // connects failed in a row
  Clock::time_point last_failure_;
  bool watchdog_armed_ = false;
  bool closed_ = false;
  bool write_posted_ = false;
};

namespace {

// The connections of one loop, one per client. A service of the loop's io_context, so that they
// go with it; what the loop's handlers still hold goes with those.
class LoopConnections : public asio::execution_context::service {
 public:
  using key_type = LoopConnections;
  static asio::execution_context::id id;

  struct State {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Connection>>> connections;
  };

  explicit LoopConnections(asio::execution_context& context)
      : asio::execution_context::service(context), state(std::make_shared<State>()) {}

  std::shared_ptr<State> state;

 private:
  void shutdown() override { state.reset(); }
};

asio::execution_context::id LoopConnections::id;

// The loop this thread ran last and its connections, so that finding them needs no lock. The
// weak pointer expires with that io_context, so a new one at the same address is not taken for it.
struct LoopCache {
  const asio::execution_context* context = nullptr;
  std::weak_ptr<LoopConnections::State> alive;
  LoopConnections::State* state = nullptr;
};
thread_local LoopCache loop_cache;

LoopConnections::State& connections_of(asio::execution_context& context) {
  LoopCache& cache = loop_cache;
  if (cache.context == &context && !cache.alive.expired()) return *cache.state;
  auto& service = asio::use_service<LoopConnections>(context);
  cache = LoopCache{&context, service.state, service.state.get()};
  return *service.state;
}

std::atomic<std::uint64_t> next_client_id{1};

std::shared_ptr<Request> new_request(const Config& config, Request::Kind kind, std::size_t commands) {
  return std::make_shared<Request>(kind, commands, Clock::now() + config.options.command_timeout);
}

// Queues the request on the connection and waits for its replies (or its failure).
asio::awaitable<Replies> exchange(Connection& connection, std::shared_ptr<Request> request) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Replies)>(
      [&connection](auto handler, std::shared_ptr<Request> request) {
        request->handler = std::make_unique<Request::HandlerOf<decltype(handler)>>(std::move(handler));
        connection.submit(std::move(request));
      },
      asio::use_awaitable, std::move(request));
}

// The text of a string reply; anything else but nil is an error of the command.
std::optional<std::string> text_reply(Reply& r, const Config& config) {
  switch (r.type) {
    case Reply::Type::nil:
      return std::nullopt;
    case Reply::Type::bulk:
    case Reply::Type::status:
      if (!text::is_valid_utf8(r.text)) throw RedisError(config.where + "reply is not UTF-8 text");
      return std::move(r.text);
    case Reply::Type::integer:
      return std::to_string(r.integer);
    case Reply::Type::error:
      throw RedisError(config.where + r.text);
    default:
      throw RedisError(config.where + "unexpected reply type");
  }
}

}  // namespace

RedisClient::RedisClient(Endpoint endpoint, ClientOptions options)
    : id_(next_client_id.fetch_add(1)), tracked_(std::make_unique<Tracked>()) {
  std::string where = "redis " + endpoint.host + ":" + std::to_string(endpoint.port) + ": ";
  config_ = std::make_shared<const Config>(Config{std::move(endpoint), options, std::move(where)});
}

const Endpoint& RedisClient::endpoint() const { return config_->endpoint; }

RedisClient::~RedisClient() {
  // Each connection is closed on its own loop; a loop that has stopped drops it with its io_context.
  std::lock_guard lock(tracked_->mutex);
  for (const auto& weak : tracked_->connections) {
    auto connection = weak.lock();
    if (!connection) continue;
    const auto executor = connection->executor();
    asio::post(executor, [connection = std::move(connection), id = id_] {
      connection->close();
      auto& here = connections_of(asio::query(connection->executor(), asio::execution::context)).connections;
      std::erase_if(here, [id](const auto& entry) { return entry.first == id; });
    });
  }
}

Connection& RedisClient::connection_here(const asio::any_io_executor& executor) const {
  auto& connections = connections_of(asio::query(executor, asio::execution::context)).connections;
  for (const auto& [id, connection] : connections) {
    if (id == id_) return *connection;
  }
  auto connection = std::make_shared<Connection>(executor, config_);
  connections.emplace_back(id_, connection);
  std::lock_guard lock(tracked_->mutex);
  std::erase_if(tracked_->connections, [](const auto& weak) { return weak.expired(); });
  tracked_->connections.push_back(connection);
  return *connection;
}

asio::awaitable<std::optional<std::string>> RedisClient::get(std::string_view key) const {
  const auto config = config_;
  auto request = new_request(*config, Request::Kind::read, 1);
  append_command(request->wire, {"GET", key});
  request->shareable = true;
  Connection& connection = connection_here(co_await asio::this_coro::executor);
  Replies replies = co_await exchange(connection, std::move(request));
  co_return text_reply(replies.front(), *config);
}

asio::awaitable<std::vector<std::optional<std::string>>> RedisClient::get_many(std::vector<std::string> keys) const {
  std::vector<std::optional<std::string>> values;
  if (keys.empty()) co_return values;
  const auto config = config_;
  auto request = new_request(*config, Request::Kind::read, keys.size());
  for (const auto& key : keys) append_command(request->wire, {"GET", key});
  Connection& connection = connection_here(co_await asio::this_coro::executor);
  Replies replies = co_await exchange(connection, std::move(request));
  values.reserve(replies.size());
  for (auto& reply : replies) values.push_back(text_reply(reply, *config));
  co_return values;
}

asio::awaitable<std::vector<std::string>> RedisClient::scan(std::string pattern) const {
  const auto config = config_;
  Connection& connection = connection_here(co_await asio::this_coro::executor);
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    auto request = new_request(*config, Request::Kind::read, 1);
    append_command(request->wire, {"SCAN", cursor, "MATCH", pattern});
    Replies replies = co_await exchange(connection, std::move(request));
    Reply& reply = replies.front();
    if (reply.type == Reply::Type::error) text_reply(reply, *config);
    if (reply.type != Reply::Type::array || reply.elements.size() != 2 ||
        reply.elements[0].type != Reply::Type::bulk || reply.elements[1].type != Reply::Type::array) {
      throw RedisError(config->where + "unexpected SCAN reply");
    }
    cursor = std::move(reply.elements[0].text);
    for (auto& element : reply.elements[1].elements) {
      if (auto key = text_reply(element, *config)) keys.push_back(std::move(*key));
    }
  } while (cursor != "0");
  co_return keys;
}

asio::awaitable<std::optional<std::string>> RedisClient::command(std::vector<std::string> argv) const {
  const auto config = config_;
  auto request = new_request(*config, Request::Kind::once, 1);
  append_argv(request->wire, argv);
  Connection& connection = connection_here(co_await asio::this_coro::executor);
  Replies replies = co_await exchange(connection, std::move(request));
  Reply& reply = replies.front();
  if (reply.type == Reply::Type::array) co_return std::to_string(reply.elements.size());
  co_return text_reply(reply, *config);
}

// --- the blocking client ---

BlockingRedisClient::BlockingRedisClient(Endpoint endpoint, ClientOptions options)
    : client_(std::make_unique<RedisClient>(std::move(endpoint), options)),
      pop_connection_(std::make_shared<Connection>(loop_.get_executor(), client_->config_)),
      thread_([this] {
        const auto work = asio::make_work_guard(loop_);
        loop_.run();
      }) {}

BlockingRedisClient::~BlockingRedisClient() {
  loop_.stop();
  thread_.join();
  // The connections go with the loop's io_context, after the client and the pop connection.
  pop_connection_.reset();
  client_.reset();
}

template <typename T>
T BlockingRedisClient::wait(asio::awaitable<T> call) const {
  return asio::co_spawn(loop_, std::move(call), asio::use_future).get();
}

std::optional<std::string> BlockingRedisClient::get(std::string_view key) const { return wait(client_->get(key)); }

std::vector<std::optional<std::string>> BlockingRedisClient::get_many(const std::vector<std::string>& keys) const {
  return wait(client_->get_many(keys));
}

void BlockingRedisClient::scan(std::string_view pattern, const std::function<void(std::string_view)>& on_key) const {
  for (const auto& key : wait(client_->scan(std::string(pattern)))) on_key(key);
}

std::optional<std::string> BlockingRedisClient::command(const std::vector<std::string>& argv) const {
  return wait(client_->command(argv));
}

std::string BlockingRedisClient::brpop_forever(std::string_view list) const {
  const Config& config = *client_->config_;
  auto request = std::make_shared<Request>(Request::Kind::once, 1, Clock::time_point::max());
  append_command(request->wire, {"BRPOP", list, "0"});
  Replies replies = wait([](Connection& connection, std::shared_ptr<Request> request) -> asio::awaitable<Replies> {
    co_return co_await exchange(connection, std::move(request));
  }(*pop_connection_, std::move(request)));
  Reply& reply = replies.front();
  if (reply.type == Reply::Type::error) text_reply(reply, config);
  if (reply.type != Reply::Type::array || reply.elements.size() != 2 || reply.elements[1].type != Reply::Type::bulk) {
    throw RedisError(config.where + "unexpected BRPOP reply");
  }
  return std::move(reply.elements[1].text);
}

}  // namespace zelk::broker
