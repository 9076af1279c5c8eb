#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "app/http/http.h"

namespace zelk::http {

Response run_handler(const Handler& handler, Request& request);
Response unmatched_response(const Router::Match& match);

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The handlers' threads, with a bound on the requests they hold (running or waiting). A worker that
// runs out of work polls the queue briefly before it sleeps, and only a sleeping worker is woken:
// under load, handing a request over then costs no system call.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, std::size_t bound) : limit_(threads + bound) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() { join(); }

  // False when the pool already holds its bound of requests.
  bool try_reserve() {
    if (in_flight_.fetch_add(1) < limit_) return true;
    in_flight_.fetch_sub(1);
    return false;
  }
  void release() { in_flight_.fetch_sub(1); }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      queued_.fetch_add(1, std::memory_order_release);
    }
    if (sleepers_.load() > 0) wake_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static constexpr int kSpinners = 2;
  static constexpr int kSpinRounds = 2000;

  void work() {
    while (true) {
      std::function<void()> task;
      if (!tasks_empty_hint()) task = pop();
      if (!task && spinners_.fetch_add(1) < kSpinners) {
        for (int i = 0; i < kSpinRounds && tasks_empty_hint(); ++i) __builtin_ia32_pause();
        spinners_.fetch_sub(1);
        task = pop();
      } else if (!task) {
        spinners_.fetch_sub(1);
      }
      if (!task) {
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        sleepers_.fetch_sub(1);
        if (tasks_.empty()) return;  // stopping, nothing left
        task = take(lock);
      }
      task();
    }
  }

  bool tasks_empty_hint() const { return queued_.load(std::memory_order_acquire) == 0; }

  std::function<void()> pop() {
    std::unique_lock lock(mutex_);
    if (tasks_.empty()) return {};
    return take(lock);
  }
  std::function<void()> take(std::unique_lock<std::mutex>&) {
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.fetch_sub(1, std::memory_order_release);
    return task;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> spinners_{0};
  bool stopping_ = false;
  std::atomic<std::size_t> in_flight_{0};
  const std::size_t limit_;
  std::vector<std::thread> threads_;
};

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, const ServerOptions& options, WorkerPool& store,
          WorkerPool& engine)
      : stream_(std::move(socket)), router_(router), options_(options), store_(store), engine_(engine) {}

  void start() {
    // Synchronous writes from a worker must never block; asynchronous operations are unaffected.
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    read();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(options_.body_limit);
    stream_.expires_after(options_.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec) {
      // A malformed or oversized request gets a clear answer, then the connection ends.
      unsigned status = 400;
      if (ec == bhttp::error::header_limit) status = 431;
      if (ec == bhttp::error::body_limit) status = 413;
      return write(plain_error(status), /*head_only=*/false, /*close=*/true);
    }
    auto& message = parser_->get();
    const bool keep_alive = message.keep_alive();
    const bool head = message.method() == bhttp::verb::head;
    HeaderList headers;
    headers.reserve(16);
    for (const auto& field : message) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto request = std::make_shared<Request>(std::string(message.method_string()),
                                             std::string(message.target()), std::move(headers),
                                             std::move(message.body()));
    if (request->target().empty() || request->target().front() != '/') {
      return write(plain_error(400), false, true);
    }

    Router::Match match = router_.match(request->method(), request->path());
    if (!match.handler) return write(unmatched_response(match), head, !keep_alive);

    WorkerPool& pool = match.pool == Pool::engine ? engine_ : store_;
    if (!pool.try_reserve()) return write(plain_error(503), head, !keep_alive);
    request->set_path_params(std::move(match.params));
    const Handler* handler = match.handler;
    stream_.expires_never();
    pool.post([self = shared_from_this(), request, handler, &pool, head, keep_alive] {
      Response response = run_handler(*handler, *request);
      pool.release();
      self->respond_from_worker(std::move(response), head, !keep_alive);
    });
  }

  // Takes the answer to send: its head and its body, which is moved, not copied.
  void prepare(Response&& response, bool head_only, bool close_after) {
    head_ = serialize_head(response, close_after);
    body_ = head_only ? std::string() : std::move(response.body);
    sent_ = 0;
  }

  std::array<asio::const_buffer, 2> unsent() const {
    if (sent_ < head_.size()) return {asio::buffer(head_) + sent_, asio::buffer(body_)};
    return {asio::const_buffer(), asio::buffer(body_) + (sent_ - head_.size())};
  }

  // No operation is pending on the connection while its handler runs, so the worker may use it: it
  // writes what the socket takes at once without blocking (usually the whole answer), which saves a
  // hand-over to the I/O thread; the I/O thread writes any rest, so a slow reader never holds a worker.
  void respond_from_worker(Response&& response, bool head_only, bool close_after) {
    prepare(std::move(response), head_only, close_after);
    const std::size_t total = head_.size() + body_.size();
    beast::error_code ec;
    while (sent_ < total && !ec) sent_ += stream_.socket().write_some(unsent(), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return asio::dispatch(stream_.get_executor(), [self = shared_from_this(), close_after] {
        self->write_rest(close_after);
      });
    }
    if (ec || close_after) {
      return asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  void write(Response&& response, bool head_only, bool close_after) {
    prepare(std::move(response), head_only, close_after);
    write_rest(close_after);
  }

  void write_rest(bool close_after) {
    stream_.expires_after(options_.idle_timeout);
    asio::async_write(stream_, unsent(), [self = shared_from_this(), close_after](beast::error_code ec, std::size_t) {
      if (ec || close_after) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string head_, body_;
  std::size_t sent_ = 0;
  const Router& router_;
  const ServerOptions& options_;
  WorkerPool& store_;
  WorkerPool& engine_;
};

}  // namespace

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        io(static_cast<int>(options.io_threads)),
        acceptor(io),
        store(options.store_workers, options.max_queued),
        engine(options.engine_workers, options.max_queued) {
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), router, options, store, engine)->start();
      }
      accept();
    });
  }

  const Router& router;
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  WorkerPool store, engine;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(); }

unsigned short Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start() {
  impl_->accept();
  for (unsigned i = 0; i < std::max(1u, impl_->options.io_threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->store.join();
  impl_->engine.join();
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  impl_->stopped_cv.notify_all();
}

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_cv.wait(lock, [this] { return impl_->stopped; });
}

}  // namespace zelk::http
