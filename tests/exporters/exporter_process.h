// Runs one exporter binary as a child process with its settings in the environment, its standard
// output and error in files, and stops it by its pid.
#pragma once

#include <map>
#include <string>

namespace zelk::exporters::testing {

class ExporterProcess {
 public:
  ExporterProcess(const std::string& binary, std::map<std::string, std::string> env);
  ~ExporterProcess();
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  // Polls until this process listens on the metrics port (bounded); false when it ended or time ran out.
  bool wait_ready(int port, int timeout_ms = 10000);
  // Waits for the process to end by itself (bounded); its exit status, or -1 (killed by a signal, or
  // still running).
  int wait_exit(int timeout_ms = 10000);
  std::string out() const;
  std::string err() const;
  // Reaps the process once it has ended.
  bool running();
  void stop();

 private:
  int pid_ = -1;       // while the process is ours and not yet reaped
  int exit_status_ = -1;
  std::string dir_;
};

// A scratch folder for one test: broker.yml and the like.
std::string make_temp_dir(const std::string& tag);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Polls cond every 20 ms until it holds or timeout_ms passes.
template <typename F>
bool eventually(F cond, int timeout_ms = 10000);

}  // namespace zelk::exporters::testing

#include <chrono>
#include <thread>

template <typename F>
bool zelk::exporters::testing::eventually(F cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
