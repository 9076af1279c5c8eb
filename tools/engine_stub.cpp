// A stand-in for the streaming engine on this machine: serves the files of a folder on the three
// engine ports, for the README's local set-up and the stream benchmark.
//   engine_stub [--threads N] [ROOT]      (ROOT defaults to sample/engine)
// ROOT/live is served on the live port, ROOT/slot on the slot port and ROOT/vod on the VOD port,
// with @ENGINE_LIVE@, @ENGINE_SLOT@ and @ENGINE_VOD@ in playlists replaced by 127.0.0.1:<port>;
// the ports are those the API reads (ENGINE_LIVE_PORT, ENGINE_SLOT_PORT, ENGINE_VOD_PORT; 2335,
// 1913 and 8171 by default). It listens on 127.0.0.1 only and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/engine_server.h"

namespace {

int port_from_environment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long port = std::strtol(value, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) {
    std::fprintf(stderr, "engine_stub: %s is not a port: %s\n", name, value);
    std::exit(2);
  }
  return static_cast<int>(port);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk::testing;
  std::string root = "sample/engine";
  unsigned threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (!arg.empty() && arg[0] != '-') {
      root = arg;
    } else {
      std::fprintf(stderr, "usage: engine_stub [--threads N] [ROOT]\n");
      return 2;
    }
  }
  if (!std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "engine_stub: no folder %s\n", root.c_str());
    return 2;
  }
  const std::vector<int> ports = {port_from_environment("ENGINE_LIVE_PORT", 2335),
                                  port_from_environment("ENGINE_SLOT_PORT", 1913),
                                  port_from_environment("ENGINE_VOD_PORT", 8171)};
  // Playlists name the engine by placeholders, so that their segment URIs follow these ports.
  const Replacements addresses = {{"@ENGINE_LIVE@", "127.0.0.1:" + std::to_string(ports[0])},
                                  {"@ENGINE_SLOT@", "127.0.0.1:" + std::to_string(ports[1])},
                                  {"@ENGINE_VOD@", "127.0.0.1:" + std::to_string(ports[2])}};
  const std::vector<EngineHandler> folders = {serve_folder(root + "/live", addresses),
                                              serve_folder(root + "/slot", addresses),
                                              serve_folder(root + "/vod", addresses)};

  // Block the stop signals before the server's threads start, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    EngineServer server(ports, threads);
    server.set_record_limit(0);
    server.set_handler([&](const EngineRequest& request) {
      for (std::size_t i = 0; i < ports.size(); ++i) {
        if (request.port == ports[i]) return folders[i](request);
      }
      return EngineAnswer{404, "not found\n", "text/plain"};
    });
    std::fprintf(stderr, "engine_stub serving %s on 127.0.0.1: live %d, slot %d, vod %d\n", root.c_str(), ports[0],
                 ports[1], ports[2]);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "engine_stub: %s\n", error.what());
    return 1;
  }
  return 0;
}
