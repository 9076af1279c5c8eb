// The API service: reads its settings and broker.yml, mounts every router and serves until SIGINT
// or SIGTERM.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/broker/broker_pool.h"
#include "app/core/settings.h"
#include "app/http/http.h"
#include "app/routers/context.h"
#include "app/routers/mount.h"
#include "app/routers/stream/engine_client.h"
#include "app/services/programme_guide_service.h"
#include "app/utils/session_rules.h"

namespace {

// The root log of the service writes WARNING and above to standard error, the message alone.
void configure_root_log() {
  auto logger = spdlog::stderr_logger_mt("root");
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

void print_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  // Requests allocate and free a few hundred kilobytes each (playlists, documents): keep freed memory
  // in the heap instead of returning it to the system after every request.
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  try {
    const core::Settings settings = core::settings_from_environment();
    const broker::BrokerPool broker(settings);
    const text::Clock clock = text::Clock::system();
    const utils::SessionRules rules(clock, settings.premium_app_types);
    const services::ProgrammeGuideService guide_service{services::EpgRepository(*broker.GBROKER)};
    stream::EngineClient engine(stream::EngineOptions{settings.engine_connect_timeout, settings.engine_timeout,
                                                      settings.engine_body_limit});
    const routers::Context context{settings, broker, rules, clock, guide_service, engine, print_line};

    http::Router router;
    routers::mount_all(router, context);

    http::ServerOptions options;
    options.host = settings.listen_host;
    options.port = settings.listen_port;
    options.io_threads = settings.io_threads;
    options.store_workers = settings.store_workers;
    options.engine_workers = settings.engine_workers;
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
