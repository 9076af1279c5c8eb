// The API service: reads its settings and broker.yml, mounts every router and serves until SIGINT
// or SIGTERM.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/broker/broker_pool.h"
#include "app/core/settings.h"
#include "app/http/http.h"
#include "app/routers/context.h"
#include "app/routers/mount.h"
#include "app/routers/stream/engine_client.h"
#include "app/services/programme_guide_service.h"
#include "app/utils/session_rules.h"

// jemalloc's settings, read when it starts: catalogues of megabytes come and go many times a
// second, so freed pages go back to the system within a second and two arenas share them, instead
// of every thread keeping its own for ten seconds. A playlist's body and its rewrite (up to a few
// hundred kilobytes, on every request) stay in their loop's cache instead of taking the arena's
// lock each and coming back cold. Unused where another allocator is linked.
extern "C" const char* malloc_conf = "narenas:2,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache_max:262144";

namespace {

// Writes one whole line to a descriptor in one write where it can, so that lines of concurrent
// loops never interleave and no loop waits on another's lock.
void write_line(int fd, std::string_view text) {
  thread_local std::string line;
  line.assign(text);
  line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written is dropped, never waited on
    written += static_cast<std::size_t>(n);
  }
}

// Lines for standard error, written by a thread of their own shortly after the first of them comes:
// a loop never waits on the log, and the lines of many requests go out in one write. Past
// kMaxPending unwritten bytes (standard error not read), further lines are dropped.
class LineBatch {
 public:
  explicit LineBatch(int fd) : fd_(fd), writer_([this] { run(); }) {}
  ~LineBatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  void add(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (pending_.size() + text.size() >= kMaxPending) return;
    const bool first = pending_.empty();
    pending_.append(text).push_back('\n');
    if (first) wake_.notify_one();
  }

  // Writes what is pending now, before a message written straight to the descriptor.
  void flush() {
    std::lock_guard write_lock(writing_);
    written_.clear();
    {
      std::lock_guard lock(mutex_);
      written_.swap(pending_);  // the lines gather next in the buffer written last time
    }
    write_all(written_);
  }

 private:
  static constexpr std::chrono::milliseconds kGather{1};
  static constexpr std::size_t kMaxPending = 8 * 1024 * 1024;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !pending_.empty() || stopping_; });
      if (!stopping_) {
        lock.unlock();
        std::this_thread::sleep_for(kGather);  // what else comes meanwhile goes in the same write
        lock.lock();
      }
      const bool last = stopping_;
      lock.unlock();
      flush();
      lock.lock();
      if (last && pending_.empty()) return;
    }
  }

  void write_all(std::string_view lines) const {
    while (!lines.empty()) {
      const ssize_t n = ::write(fd_, lines.data(), lines.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log that cannot be written is dropped
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;
  std::mutex writing_;  // one write at a time keeps the lines in order
  std::string written_;  // guarded by writing_
  std::thread writer_;
};

LineBatch& error_lines() {
  static LineBatch lines(STDERR_FILENO);
  return lines;
}

// Standard error's own message: what the log holds goes out first.
template <typename... Args>
void say(const char* format, Args... args) {
  error_lines().flush();
  std::fprintf(stderr, format, args...);
}

// The message alone, a line each, to standard error.
class StderrLineSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    error_lines().add(std::string_view(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}
};

// The root log of the service writes WARNING and above to standard error, the message alone.
void configure_root_log() {
  auto logger = std::make_shared<spdlog::logger>("root", std::make_shared<StderrLineSink>());
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

void print_line(std::string_view line) { write_line(STDOUT_FILENO, line); }

// Raises the soft descriptor limit to the hard one: the server fits its connections to it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  using namespace zelk;
  // Stop on SIGINT/SIGTERM: blocked here, before any thread exists, so that every thread inherits
  // the mask and the main thread alone takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  configure_root_log();
  raise_descriptor_limit();
  try {
    const core::Settings settings = core::settings_from_environment();
    const broker::BrokerPool broker(settings);
    const text::Clock clock = text::Clock::system();
    const utils::SessionRules rules(clock, settings.premium_app_types);
    const services::ProgrammeGuideService guide_service{services::EpgRepository(*broker.GBROKER)};
    const stream::EngineClient engine(stream::EngineOptions{settings.engine_connect_timeout, settings.engine_timeout,
                                                            settings.engine_body_limit});
    const routers::Context context{settings, broker, rules, clock, guide_service, print_line};
    const routers::StreamContext stream_context{settings, engine};

    http::Router router;
    routers::mount_all(router, context, stream_context);

    http::ServerOptions options;
    options.host = settings.listen_host;
    options.port = settings.listen_port;
    options.io_threads = settings.io_threads;
    options.max_connections = settings.max_connections;
    http::Server server(router, options);

    server.start();
    say("api_server listening on %s:%u\n", settings.listen_host.c_str(), server.port());
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    error_lines().flush();
    return 0;
  } catch (const std::exception& error) {
    say("api_server: %s\n", error.what());
    return 1;
  }
}
