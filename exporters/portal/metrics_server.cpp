/*
 * Serves scrapes over HTTP with one I/O thread and a pool. The I/O thread accepts connections and
 * does all socket work, each connection on its own strand; the scrape callback runs on the pool,
 * so a slow one does not hold up other connections. A Session cycles through read, on_read, answer
 * and back to read while the connection is kept alive. The callbacks live in Impl, and sessions
 * only refer to them.
 */
#include "exporters/portal/metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "exporters/portal/exposition.h"

namespace zelk::exporters {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Limits reading a request and writing an answer, each afresh; the time a scrape takes is not
// counted.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::size_t kRequestLimit = 16 * 1024;

// One client connection. No one else owns it: each pending handler captures shared_from_this, and
// the session is destroyed when the last handler is gone.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::thread_pool& pool, const MetricsServer::Scrape& scrape,
          const MetricsServer::OnFailure& on_failure)
      : stream_(std::move(socket)), pool_(pool), scrape_(scrape), on_failure_(on_failure) {}

  void start() {
    // Moves onto the connection's strand, because the accept handler that calls start does not run
    // on it.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    // A parser serves one message only, so each request gets a new one. buffer_ is kept, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(kRequestLimit);
    parser_->body_limit(kRequestLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      close();  // the peer closed, timed out, or sent no valid request
      return;
    }
    // Kept as a member because answer still needs its version and keep-alive flag after the
    // scrape.
    request_ = parser_->release();
    const std::string_view target(request_.target().data(), request_.target().size());
    // Drops the query: "/metrics?x=1" gives "/metrics". Without a question mark find returns npos
    // and substr keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (request_.method() != http::verb::get) {
      answer(http::status::method_not_allowed, "text/plain; charset=utf-8", "Method Not Allowed\n");
      return;
    }
    if (path != "/" && path != "/metrics") {
      answer(http::status::not_found, "text/plain; charset=utf-8", "Not Found\n");
      return;
    }
    // Scrape on the pool; come back to this connection's strand to write.
    stream_.expires_never();
    net::post(pool_, [self = shared_from_this()] {
      std::string body;
      bool ok = true;
      try {
        body = self->scrape_();
      } catch (const std::exception& e) {
        ok = false;
        if (self->on_failure_) self->on_failure_(e.what());
      } catch (...) {
        // An exception leaving a pool task would end the process, so everything is caught. The
        // client sees only a plain 500, and the reason goes to on_failure_.
        ok = false;
        if (self->on_failure_) self->on_failure_("unknown failure");
      }
      net::post(self->stream_.get_executor(), [self, ok, body = std::move(body)]() mutable {
        if (ok) {
          self->answer(http::status::ok, std::string(kExpositionContentType), std::move(body));
        } else {
          self->answer(http::status::internal_server_error, "text/plain; charset=utf-8", "Internal Server Error\n");
        }
      });
    });
  }

  void answer(http::status status, std::string content_type, std::string body) {
    // async_write keeps only a reference to the response, so the handler below shares ownership
    // until the write is done.
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, content_type);
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET");
    response->keep_alive(request_.keep_alive());
    response->body() = std::move(body);
    // Sets Content-Length from the body, so this must follow the body's assignment; a kept-alive
    // client needs it to find the end of the answer.
    response->prepare_payload();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec || !response->keep_alive()) {
                          self->close();
                          return;
                        }
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  net::thread_pool& pool_;
  const MetricsServer::Scrape& scrape_;
  const MetricsServer::OnFailure& on_failure_;
};

}  // namespace

// Members are destroyed in reverse order, so io, declared first, outlives the acceptor built on
// it.
struct MetricsServer::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::thread_pool pool;
  Scrape scrape;
  OnFailure on_failure;
  std::thread thread;
  bool stopped = false;

  explicit Impl(unsigned threads) : pool(threads) {}

  void accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      // Closing or cancelling the acceptor ends the loop; after any other error it goes on
      // accepting.
      if (ec == net::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(socket), pool, scrape, on_failure)->start();
      accept();
    });
  }
};

MetricsServer::MetricsServer(std::string address, unsigned short port, Scrape scrape, OnFailure on_failure,
                             unsigned scrape_threads)
    : impl_(std::make_unique<Impl>(scrape_threads == 0 ? 1 : scrape_threads)) {
  impl_->scrape = std::move(scrape);
  impl_->on_failure = std::move(on_failure);
  beast::error_code ec;
  const auto ip = net::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("metrics endpoint: bad address " + address);
  const tcp::endpoint endpoint(ip, port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted exporter bind its port while old connections linger in TIME_WAIT. Each step
  // runs only if the previous one succeeded, so ec keeps the first error.
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("metrics endpoint: cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             ec.message());
  }
  // Must come before the thread starts: io.run returns at once when no work is pending.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

MetricsServer::~MetricsServer() { stop(); }

// Asks the socket, so after construction with port 0 it gives the port the system chose.
unsigned short MetricsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void MetricsServer::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop.
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Without this the pending accept would keep run, and so the join, from returning. Scrapes
  // already running are waited for in pool.join, but their answers are no longer sent.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.join();
}

}  // namespace zelk::exporters
