// The programs as a user starts them: exit statuses, standard streams, start-up with stores down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"

namespace zelk::testing {
namespace {

struct Outcome {
  int status = -1;  // exit status, or -1 while running
  std::string out, err;
};

class Program {
 public:
  Program(const std::string& path, const std::vector<std::pair<std::string, std::string>>& env,
          rlim_t descriptor_limit = 0) {
    char out_name[] = "/tmp/zelk-out-XXXXXX";
    char err_name[] = "/tmp/zelk-err-XXXXXX";
    out_fd_ = ::mkstemp(out_name);
    err_fd_ = ::mkstemp(err_name);
    out_path_ = out_name;
    err_path_ = err_name;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_fd_, 1);
      ::dup2(err_fd_, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (descriptor_limit != 0) {
        const rlimit limit{descriptor_limit, descriptor_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execl(path.c_str(), path.c_str(), nullptr);
      std::_Exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
    std::filesystem::remove(out_path_);
    std::filesystem::remove(err_path_);
  }
  // Waits for the end (at most 10 s) and returns what it wrote.
  Outcome finish(int signal = 0) {
    if (signal) ::kill(pid_, signal);
    Outcome run;
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.out = read(out_path_);
    run.err = read(err_path_);
    return run;
  }
  // What it has written to standard error so far.
  std::string err() const { return read(err_path_); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_path_, err_path_;
};

std::string temp_dir() {
  char pattern[] = "/tmp/zelk-prog-XXXXXX";
  return ::mkdtemp(pattern);
}

// The status of GET /edge/ once the server answers (it may still be starting, or waiting for
// descriptors): 0 when it never answers within 5 s.
int edge_status(int port) {
  for (int i = 0; i < 500; ++i) {
    try {
      return http_get(port, "/edge/").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}

TEST(ServicePrestart, WritesTwoInfoRecordsToStandardErrorOnly) {
  Program prestart(SERVICE_PRESTART, {});
  const Outcome run = prestart.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "INFO:service_prestart:Initializing service\nINFO:service_prestart:Service finished initializing\n");
}

TEST(ApiServer, StopsAtStartOnABadBrokerFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string message;
  } cases[] = {
      {"missing", std::nullopt, "cannot read"},
      {"not a mapping", "- a\n", "not a mapping"},
      {"no b9_pass", "b8_pass: x\n", "key b9_pass missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir();
    if (c.content) std::ofstream(dir + "/broker.yml") << *c.content;
    Program api(API_SERVER, {{"CONFS_DIR", dir}, {"API_LISTEN", "127.0.0.1:0"}});
    const Outcome run = api.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(dir + "/broker.yml"), std::string::npos) << run.err;
    std::filesystem::remove_all(dir);
  }
}

TEST(ApiServer, StartsWithTheStoresDownAndFailsOnlyTheirRequests) {
  const std::string dir = temp_dir();
  std::ofstream(dir + "/broker.yml") << "b8_pass: pw\nb9_pass: pw\n";
  const int port = free_port();
  const ClosedPort closed_store;
  const int store_port = closed_store.port();
  Program api(API_SERVER, {{"CONFS_DIR", dir},
                           {"API_LISTEN", "127.0.0.1:" + std::to_string(port)},
                           {"GBROKER_PORT", std::to_string(store_port)},
                           {"SBROKER_PORT", std::to_string(store_port)},
                           {"VBROKER_PORT", std::to_string(store_port)}});
  // Serving although no store runs: the edge tag needs none.
  EXPECT_EQ(edge_status(port), 200);
  EXPECT_EQ(http_get(port, "/channels_by_category/1").status, 500);

  // The log lines of a request come out while the server runs, not only when it stops.
  const auto waited = std::chrono::steady_clock::now();
  while (api.err().find("category_id\n1\n") == std::string::npos &&
         std::chrono::steady_clock::now() - waited < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(api.err().find("category_id\n1\n"), std::string::npos) << api.err();
  // All of them come out by the end, each line whole and in the order they were logged.
  for (int i = 100; i < 110; ++i) EXPECT_EQ(http_get(port, "/channels_by_category/" + std::to_string(i)).status, 500);

  const Outcome run = api.finish(SIGTERM);
  EXPECT_EQ(run.status, 0);
  std::size_t at = 0;
  for (int i = 100; i < 110 && at != std::string::npos; ++i) {
    at = run.err.find("category_id\n" + std::to_string(i) + "\n", at);
    EXPECT_NE(at, std::string::npos) << "lines of request " << i << " missing or out of order";
  }
  std::filesystem::remove_all(dir);
}

// CPU time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

// Out of descriptors, the server says so once and waits for connections to end instead of
// spinning on accept; then it serves again.
TEST(ApiServer, OutOfDescriptorsPausesAcceptingAndSaysSoOnce) {
#ifdef ZELK_SANITIZED
  // The sanitizers' runtime needs descriptors of its own for its checks, and fails them without.
  GTEST_SKIP() << "not under sanitizers";
#endif
  const std::string dir = temp_dir();
  std::ofstream(dir + "/broker.yml") << "b8_pass: pw\nb9_pass: pw\n";
  const int port = free_port();
  Program api(API_SERVER,
              {{"CONFS_DIR", dir}, {"API_LISTEN", "127.0.0.1:" + std::to_string(port)}, {"API_IO_THREADS", "2"},
               {"API_MAX_CONNECTIONS", "1000"}},
              64);
  ASSERT_EQ(edge_status(port), 200);

  // Hold more connections than the server has descriptors for.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = cpu_ticks(api.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = cpu_ticks(api.pid()) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "the server spun while out of descriptors";

  for (const int fd : held) ::close(fd);
  EXPECT_EQ(edge_status(port), 200);
  const Outcome run = api.finish(SIGTERM);
  std::size_t said = 0;
  for (std::size_t at = run.err.find("accept: "); at != std::string::npos; at = run.err.find("accept: ", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << run.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::testing
