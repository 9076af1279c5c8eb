// A root log for tests: records "<LEVEL> <message>" kept in memory.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "exporters/portal/lines.h"
#include "exporters/portal/portal_log.h"

namespace zelk::exporters::testing {

class TestLog {
 public:
  TestLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_formatter(record_formatter("%* %v"));
    logger_ = std::make_shared<spdlog::logger>("test", sink_);
    // A spdlog logger starts at the info level, so without this line debug records would be
    // dropped. Trace records still are.
    logger_->set_level(spdlog::level::debug);
  }
  spdlog::logger& logger() { return *logger_; }
  std::vector<std::string> records() {
    logger_->flush();
    std::vector<std::string> out;
    std::istringstream lines(stream_.str());
    // A message that contains a newline comes back as more than one entry.
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

 private:
  // The sink holds a reference to this stream, so the stream is declared first: members are
  // destroyed in reverse order, and logger_ and sink_ let go before it dies.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

class TestLines final : public LinePrinter {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can read it while other threads print.
    return lines_;
  }

 protected:
  void write_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zelk::exporters::testing
