/*
 * Builds a logger that hands each record to two sinks, a file and standard error, each with its
 * own time pattern. Both patterns go through record_formatter, which plugs in the two custom flags
 * defined here, so level names and message escaping are the same in both places. A record passes
 * from the logger to each sink, which formats it and writes it, and is then flushed at once.
 */
#include "exporters/portal/portal_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "app/text/text.h"

namespace zelk::exporters {

namespace {

class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    // Trace has no name of its own and is written as DEBUG; whatever is above err falls to
    // CRITICAL.
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// The message with its control characters escaped, so that a value inside it can never end the record
// and forge another.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string escaped = text::escape_for_log(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// A file opened for appending, created when missing; its folder must exist (none is created).
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
    if (file_ == nullptr) {
      throw std::runtime_error("cannot open the log file " + path + " for appending: " + std::strerror(errno));
    }
  }
  // Runs only if the constructor did not throw, so file_ is never null here.
  ~AppendFileSink() override { std::fclose(file_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  // base_sink calls this with its mutex held, so records from several threads do not mix. The
  // formatter has already added the line end.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t record;
    formatter_->format(msg, record);
    std::fwrite(record.data(), 1, record.size(), file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> record_formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flags must be added before set_pattern, which compiles the pattern with the handlers known
  // at that moment. Registering 'v' replaces spdlog's own raw message flag.
  formatter->add_flag<LevelName>('*').add_flag<EscapedMessage>('v').set_pattern(pattern);
  return formatter;
}

std::shared_ptr<spdlog::logger> make_portal_logger(const std::string& log_file) {
  // Opened first: if this throws, the default logger is still the previous one.
  auto file = std::make_shared<AppendFileSink>(log_file);
  file->set_formatter(record_formatter(kFileRecordPattern));
  auto console_handler = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console_handler->set_formatter(record_formatter(kStderrRecordPattern));
  auto logger = std::make_shared<spdlog::logger>("root", spdlog::sinks_init_list{file, console_handler});
  // spdlog loggers start at info, which would discard debug records.
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  return logger;
}

}  // namespace zelk::exporters
