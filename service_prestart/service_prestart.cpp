// The API service's pre-start step: reports the start and the end of its initialisation.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>

namespace {

// The level of a record: the level name in capitals ("INFO").
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    for (char c : spdlog::level::to_string_view(msg.level)) {
      dest.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

void main_step(spdlog::logger& logger) {
  logger.info("Initializing service");
  logger.info("Service finished initializing");
}

}  // namespace

int main() {
  // The root log: INFO and above on standard error.
  auto logger = spdlog::stderr_logger_st("service_prestart");
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern("%*:%n:%v");
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::info);
  main_step(*logger);
  logger->flush();
  return 0;
}
