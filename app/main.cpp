// The API service: reads its settings and broker.yml, mounts every router and serves until SIGINT
// or SIGTERM.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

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
// of every thread keeping its own for ten seconds. Unused where another allocator is linked.
extern "C" const char* malloc_conf = "narenas:2,dirty_decay_ms:1000,muzzy_decay_ms:0";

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

// The message alone, a line each, straight to standard error: nothing is buffered, so nothing is
// left to flush.
class StderrLineSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    write_line(STDERR_FILENO, std::string_view(message.payload.data(), message.payload.size()));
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
    std::fprintf(stderr, "api_server listening on %s:%u\n", settings.listen_host.c_str(), server.port());
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "api_server: %s\n", error.what());
    return 1;
  }
}
