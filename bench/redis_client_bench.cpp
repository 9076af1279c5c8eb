// GET round trips of the store client against redis-benchmark, on one redis-server of its own:
// 64 coroutines on one loop read the same key (their commands pipelined on the loop's one
// connection), beside `redis-benchmark -c 64 -P 1` GETting that key. Prints the rates, their
// ratio, and the CPU per GET of this process and of redis-server in each run.
// Usage: redis_client_bench [GETs per run, default 200000]
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/broker/redis_client.h"

namespace {

namespace asio = boost::asio;
using zelk::broker::BlockingRedisClient;
using zelk::broker::Endpoint;
using zelk::broker::RedisClient;

constexpr int kCoroutines = 64;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// CPU seconds (user + system) of a process, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double rate = 0;             // GETs per second
  double client_us = 0;        // CPU per GET of the client (this process, or redis-benchmark: not measured)
  double store_us = 0;         // CPU per GET of redis-server
};

Run ours(const RedisClient& client, const std::string& key, long gets, pid_t store) {
  asio::io_context loop;
  long left = gets;
  long wrong = 0;
  for (int i = 0; i < kCoroutines; ++i) {
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      while (left > 0) {
        --left;
        if (!(co_await client.get(key))) ++wrong;
      }
    }, asio::detached);
  }
  const double store0 = cpu_seconds(store), self0 = self_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  // The loop ends when every coroutine is done and the idle connection is all that is left.
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (left > 0) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    loop.stop();
  }, asio::detached);
  loop.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (wrong > 0) std::fprintf(stderr, "%ld GETs found no value\n", wrong);
  return Run{gets / seconds, (self_cpu_seconds() - self0) / gets * 1e6, (cpu_seconds(store) - store0) / gets * 1e6};
}

Run redis_benchmark(int port, const std::string& key, long gets, pid_t store) {
  const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
                              std::to_string(kCoroutines) + " -P 1 -n " + std::to_string(gets) + " -q GET " + key;
  const double store0 = cpu_seconds(store);
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char chunk[4096];
  while (out && std::fgets(chunk, sizeof chunk, out)) text += chunk;
  if (out) ::pclose(out);
  // The last figure before "requests per second" (the output rewrites one line with \r).
  const auto at = text.rfind(" requests per second");
  const auto from = text.rfind(' ', at - 1);
  Run run;
  run.rate = at == std::string::npos ? 0 : std::stod(text.substr(from + 1, at - from - 1));
  run.store_us = (cpu_seconds(store) - store0) / gets * 1e6;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const long gets = argc > 1 ? std::stol(argv[1]) : 200000;
  const int port = free_port();
  char dir[] = "/tmp/zelk-redis-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const pid_t store = ::fork();
  if (store == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(126);
    ::dup2(::fileno(stdout), 2);
    ::execlp("redis-server", "redis-server", "--port", std::to_string(port).c_str(), "--bind", "127.0.0.1", "--save",
             "", "--appendonly", "no", "--dir", dir, "--loglevel", "warning", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int code = 0;
  try {
    const Endpoint endpoint{"127.0.0.1", port, 0, std::nullopt};
    const BlockingRedisClient seeder(endpoint);
    for (int attempt = 0;; ++attempt) {
      try {
        seeder.command({"PING"});
        break;
      } catch (const zelk::broker::RedisError&) {
        if (attempt == 200) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const RedisClient client(endpoint);
    std::printf("%-10s %12s %12s %7s %14s %14s %14s\n", "value", "client GET/s", "r-bench GET/s", "ratio",
                "client us/GET", "store us/GET", "r-bench store");
    for (const std::size_t size : {std::size_t{100}, std::size_t{22000}}) {
      const std::string key = "bench:" + std::to_string(size);
      seeder.command({"SET", key, std::string(size, 'x')});
      ours(client, key, gets / 10, store);  // warm up
      const Run a = ours(client, key, gets, store);
      const Run b = redis_benchmark(port, key, gets, store);
      std::printf("%-10s %12.0f %12.0f %7.2f %14.2f %14.2f %14.2f\n", (std::to_string(size) + " B").c_str(), a.rate,
                  b.rate, b.rate > 0 ? a.rate / b.rate : 0.0, a.client_us, a.store_us, b.store_us);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "redis_client_bench: %s\n", e.what());
    code = 1;
  }
  ::kill(store, SIGTERM);
  ::waitpid(store, nullptr, 0);
  std::system(("rm -rf " + std::string(dir)).c_str());
  return code;
}
