/*
 * Starts a program under test as a child process, watches it and ends it, and holds the small file
 * helpers the tests share. The constructor builds the environment, forks and sends the child's
 * output to two files in a private folder. Waiting and stopping both go through running(), which
 * reaps the child and records its exit status. pid_ ties them together: positive until the child
 * is reaped, -1 after.
 */
#include "tests/exporters/exporter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/ports.h"

extern char** environ;

namespace zelk::exporters::testing {

std::string make_temp_dir(const std::string& tag) {
  std::string pattern = "/tmp/zelk-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

ExporterProcess::ExporterProcess(const std::string& binary, std::map<std::string, std::string> env)
    : dir_(make_temp_dir("exporter")) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The caller's settings win: when env has PATH, the inherited PATH entry is skipped here and
    // the new one is appended below, so the child gets the caller's value.
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp borrows the buffers of entries, so entries must stay unchanged from here until execve.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setpgid(0, 0);
    // The binary gets no arguments, only its own path; a failed execve shows up as exit status
    // 127.
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

ExporterProcess::~ExporterProcess() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ExporterProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Ended (and now reaped): its pid is no longer ours to signal.
  exit_status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

bool ExporterProcess::wait_ready(int port, int timeout_ms) {
  // Ready when this process listens: another process answering on the port is not this one.
  return eventually([&] { return !running() || zelk::testing::listens_on(pid_, port); }, timeout_ms) && running();
}

int ExporterProcess::wait_exit(int timeout_ms) {
  if (!eventually([&] { return !running(); }, timeout_ms)) return -1;
  return exit_status_;
}

std::string ExporterProcess::out() const { return read_file(dir_ + "/stdout"); }
std::string ExporterProcess::err() const { return read_file(dir_ + "/stderr"); }

void ExporterProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // After SIGKILL the wait has no time limit, and exit_status_ keeps its initial -1.
  if (!eventually([&] { return !running(); }, 5000)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace zelk::exporters::testing
