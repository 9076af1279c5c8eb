/*
 * Runs a small HTTP server that plays the engine in tests, on one or more ports and addresses.
 * Each accepted connection becomes a session that reads a request, records it, asks the current
 * handler for an answer, writes it and reads again while the connection is kept alive. The handler
 * decides the reply, including delays, raw bytes and hang-ups; serve_folder makes one that answers
 * from files. Worker threads and test threads share the state in Impl under its mutex, and stop()
 * ends the workers before that state goes.
 */
#include "tests/support/engine_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zelk::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string media_type_of(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".m3u8") return "application/vnd.apple.mpegurl";
  if (extension == ".ts") return "video/mp2t";
  if (extension == ".key") return "application/octet-stream";
  if (extension == ".srt") return "application/x-subrip";
  if (extension == ".vtt") return "text/vtt";
  return "application/octet-stream";
}

// %XX escapes decoded; anything else, a bad escape included, kept as it is.
std::string percent_decode(std::string_view s) {
  // Gives the digit's value, or -1 for a character that is not a hex digit.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so a "%4" at the end stays as it is. "%41" gives 4 * 16 + 1 = 65,
    // the letter A. The text is read once: "%2541" becomes "%41" and is not decoded again.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The handler owns its root and replacements and only reads them, so several server threads can
// run it at once. The file is read anew for each request.
EngineHandler serve_folder(std::string root, Replacements replacements) {
  return [root = std::move(root), replacements = std::move(replacements)](const EngineRequest& request) {
    EngineAnswer not_found{404, "not found\n", "text/plain"};
    std::string_view path = request.target;
    // Without a question mark, find gives npos and the whole target is kept.
    path = path.substr(0, path.find('?'));
    if (!path.starts_with('/')) return not_found;
    // Map each decoded segment to one level below the root.
    std::filesystem::path file(root);
    std::size_t start = 1;
    // The bound includes path.size() so that a trailing slash yields one last empty segment and a
    // 404: in "/a/" the second round starts at 3, the size. "/" alone fails the same way.
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string segment = percent_decode(path.substr(start, slash - start));
      // Tested after decoding, because "%2e%2e" turns into ".." and "%2F" into a slash, and either
      // would break the rule of one level down per segment.
      if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos) {
        return not_found;
      }
      file /= segment;
      start = slash + 1;
    }
    std::error_code error;
    // The form with an error code does not throw; a path that cannot be examined counts as not
    // found.
    if (!std::filesystem::is_regular_file(file, error)) return not_found;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string body = content.str();
    if (file.extension() == ".m3u8") {
      for (const auto& [placeholder, text] : replacements) {
        // The search goes on behind the inserted text, so a replacement that contains its own
        // placeholder does not loop forever.
        for (std::size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at + text.size())) {
          body.replace(at, placeholder.size(), text);
        }
      }
    }
    return EngineAnswer{200, std::move(body), media_type_of(file)};
  };
}

struct EngineServer::Impl {
  // Declared first and so destroyed last: the acceptors are built on it, and handlers still
  // waiting, with the sessions they keep alive, are dropped along with it.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
  mutable std::mutex mutex;
  std::shared_ptr<const EngineHandler> handler;
  std::vector<EngineRequest> requests;
  std::size_t connections = 0;
  // The largest value of the type, in effect no limit.
  std::size_t record_limit = static_cast<std::size_t>(-1);
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  bool stopped = false;

  // Hands out a shared pointer so that the handler runs without the lock, and stays alive if
  // set_handler replaces it meanwhile.
  std::shared_ptr<const EngineHandler> current_handler() {
    std::lock_guard lock(mutex);
    return handler;
  }

  std::chrono::milliseconds current_idle_timeout() {
    std::lock_guard lock(mutex);
    return idle_timeout;
  }

  void record(const EngineRequest& request) {
    std::lock_guard lock(mutex);
    // At the limit new requests are dropped and the earliest are kept. Lowering the limit does not
    // shorten the list.
    if (requests.size() < record_limit) requests.push_back(request);
  }

  void accept(tcp::acceptor& acceptor, int port) {
    // Each connection on a strand of its own: its stream's time-out may fire on another thread.
    acceptor.async_accept(asio::make_strand(io), [this, &acceptor, port](beast::error_code error, tcp::socket socket) {
      if (error) return;  // closed
      {
        // Counted before anything is read, so a client that connects and sends nothing counts too.
        std::lock_guard lock(mutex);
        ++connections;
      }
      std::make_shared<Session>(this, std::move(socket), port)->read();
      accept(acceptor, port);
    });
  }

  // One connection: requests read and answered in turn while the client keeps it alive.
  struct Session : std::enable_shared_from_this<Session> {
    // The server outlives every session: its threads are joined before it goes.
    Session(Impl* owner, tcp::socket socket, int local_port)
        : impl(owner), stream(std::move(socket)), timer(stream.get_executor()), port(local_port) {}

    Impl* impl;
    beast::tcp_stream stream;
    asio::steady_timer timer;
    int port;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::response<bhttp::string_body> response;
    std::string raw;
    bool close_after = false;

    void read() {
      // The message is reset, since the last request's fields would otherwise remain. The buffer
      // is not: it may already hold the start of the next request.
      request = {};
      stream.expires_after(impl->current_idle_timeout());
      // The pending operation holds the session's reference. On an error or time-out nothing new
      // is started, and the session ends with the last reference.
      bhttp::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error) return;
        self->answer();
      });
    }

    void answer() {
      EngineRequest received{port, std::string(request.method_string()), std::string(request.target()),
                             std::string(request[bhttp::field::host])};
      // Recorded before the handler runs, so requests that are hung up on or answered late are
      // listed as well.
      impl->record(received);
      const auto handler = impl->current_handler();
      EngineAnswer answer = handler ? (*handler)(received) : EngineAnswer{404, "no handler\n", "text/plain"};
      if (answer.hang_up) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        return;
      }
      raw = std::move(answer.raw);
      close_after = answer.close_after;
      response = {};
      response.version(11);
      response.result(static_cast<unsigned>(answer.status));
      if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
      response.keep_alive(request.keep_alive());
      response.body() = std::move(answer.body);
      response.prepare_payload();
      // Only after prepare_payload, which takes Content-Length from the body: a HEAD reply then
      // announces the length that a GET would have, without sending the body.
      if (request.method() == bhttp::verb::head) response.body().clear();
      if (answer.delay.count() > 0) {
        timer.expires_after(answer.delay);
        // Waits on a timer and not by sleeping, so the worker thread can serve other connections
        // during the delay.
        timer.async_wait([self = shared_from_this()](beast::error_code error) {
          if (!error) self->write();
        });
      } else {
        write();
      }
    }

    void write() {
      // Sets a fresh limit for the write; otherwise the deadline set for reading would still
      // apply.
      stream.expires_after(std::chrono::seconds(60));
      auto written = [self = shared_from_this()](beast::error_code error, std::size_t) {
        // Shutting down the sending side lets the client read up to the end of the reply. With
        // close_after the socket is closed at once as well.
        if (error || self->close_after || !self->response.keep_alive()) {
          beast::error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
          if (self->close_after) self->stream.close();
          return;
        }
        self->read();
      };
      // Raw bytes replace the built response, whose keep-alive flag still decides whether another
      // request is read. Both are members because they must outlive the asynchronous write.
      if (!raw.empty()) {
        asio::async_write(stream, asio::buffer(raw), std::move(written));
      } else {
        bhttp::async_write(stream, response, std::move(written));
      }
    }
  };
};

EngineServer::EngineServer(std::vector<int> ports, unsigned threads, std::vector<std::string> addresses)
    : impl_(std::make_shared<Impl>()) {
  for (int port : ports) {
    int bound = port;
    for (const std::string& address : addresses) {
      auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
      // For port 0 the first address gets a port from the system, and the other addresses then
      // bind that same number. ports_ thus has one entry for each port asked for.
      const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(bound));
      acceptor->open(endpoint.protocol());
      acceptor->set_option(asio::socket_base::reuse_address(true));
      // Keeps an IPv6 socket from also taking IPv4 connections, which could clash with an IPv4
      // address on the same port.
      if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
      acceptor->bind(endpoint);
      acceptor->listen(asio::socket_base::max_listen_connections);
      bound = acceptor->local_endpoint().port();
      // The pending accept refers to the acceptor itself, which stays in place when its owning
      // pointer moves into the vector.
      impl_->accept(*acceptor, bound);
      impl_->acceptors.push_back(std::move(acceptor));
    }
    ports_.push_back(bound);
  }
  // Started after the accepts are queued, since run() returns at once when it has no work. A count
  // of 0 still gives one thread.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

EngineServer::~EngineServer() { stop(); }

void EngineServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // A second call does nothing, so the destructor may follow an explicit stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  // The lock is released by now, because a worker may need it to finish. A handler must not call
  // stop(), as its thread would then join itself.
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

void EngineServer::set_handler(EngineHandler handler) {
  auto shared = std::make_shared<const EngineHandler>(std::move(handler));
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(shared);
}

std::vector<EngineRequest> EngineServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> EngineServer::targets() const {
  std::vector<std::string> out;
  // requests() locks and returns a copy, so the mutex must not be held here.
  for (const EngineRequest& request : requests()) out.push_back(request.target);
  return out;
}

void EngineServer::set_record_limit(std::size_t limit) {
  std::lock_guard lock(impl_->mutex);
  impl_->record_limit = limit;
}

std::size_t EngineServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void EngineServer::set_idle_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  impl_->idle_timeout = timeout;
}

void EngineServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Only the list is emptied; the connection count goes on.
  impl_->requests.clear();
}

}  // namespace zelk::testing
