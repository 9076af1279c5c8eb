/*
 * Runs redis-server as a direct child process and tracks it by pid_, which is above zero only
 * while there is a child to signal or reap. The constructor picks a port and calls start(), which
 * returns once that very child listens. stop() kills and reaps it but keeps port_ and dir_, so a
 * later start() comes back at the same address. The data helpers go through run(), with a new
 * client for every command.
 */
#include "tests/support/redis_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zelk::testing {

RedisServer::RedisServer(std::optional<std::string> password) : password_(std::move(password)) {
  char pattern[] = "/tmp/zelk-redis-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("RedisServer: mkdtemp failed");
  dir_ = pattern;
  // Another process may take the free port before redis-server binds it: try a few ports.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // A retry works because a failed start() leaves pid_ at -1; otherwise the next call would
      // return at once as if the server ran. The fifth failure goes to the caller.
      if (attempt == 5) throw;
    }
  }
}

RedisServer::~RedisServer() {
  // Comes before the removal, since the server has its working directory and log in dir_.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

broker::Endpoint RedisServer::endpoint(int database) const {
  return broker::Endpoint{"127.0.0.1", port_, database, password_};
}

void RedisServer::start() {
  if (pid_ > 0) return;
  const std::string port = std::to_string(port_);
  // Staying in the foreground keeps the server in the forked process, so pid_ is the server's own.
  // With four databases, valid indexes are 0 to 3.
  std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", dir_, "--daemonize", "no",
                                   "--loglevel", "warning", "--databases", "4"};
  if (password_) {
    args.push_back("--requirepass");
    args.push_back(*password_);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("RedisServer: fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/redis.log";
    // Appending keeps the output of earlier starts, as restarts and retries share this log.
    if (std::freopen(log.c_str(), "a", stdout) == nullptr) std::_Exit(126);
    ::dup2(::fileno(stdout), 2);
    ::execvp("redis-server", argv.data());
    // Reached only if exec fails. _Exit skips the exit handlers and buffered output copied from
    // the test process; the parent sees an exit at start.
    std::_Exit(127);
  }
  pid_ = pid;
  // Ready when this process listens: when another test binary's server holds the port, ours exits
  // and that one must not be taken for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listens_on(pid_, port_)) {
    int status = 0;
    // This also reaps the child, so pid_ is cleared: a later stop() must not signal a number the
    // system may have given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("RedisServer: redis-server exited at start (see " + dir_ + "/redis.log)");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("RedisServer: not listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RedisServer::stop() {
  // The guard matters beyond repeated calls: kill with -1 would signal every process this user may
  // signal. SIGKILL also ends a paused server, and waiting for it leaves no zombie.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::pause() const {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

namespace {
// The client lives for one command, so no connection is carried over a stop() and start().
std::optional<std::string> run(const RedisServer& server, int database, const std::vector<std::string>& argv) {
  const broker::BlockingRedisClient client(server.endpoint(database));
  return client.command(argv);
}
}  // namespace

void RedisServer::set(const std::string& key, const std::string& value, int database) const {
  run(*this, database, {"SET", key, value});
}
void RedisServer::del(const std::string& key, int database) const { run(*this, database, {"DEL", key}); }
void RedisServer::lpush(const std::string& list, const std::string& value, int database) const {
  run(*this, database, {"LPUSH", list, value});
}
long long RedisServer::llen(const std::string& list, int database) const {
  // An absent reply counts as length 0.
  return std::stoll(run(*this, database, {"LLEN", list}).value_or("0"));
}
// FLUSHALL empties all databases, so the index used to connect doesn't matter.
void RedisServer::flushall() const { run(*this, 0, {"FLUSHALL"}); }

}  // namespace zelk::testing
