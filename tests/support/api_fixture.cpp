/*
 * Builds and runs the whole API inside the test process. The constructor goes from the bottom up:
 * Redis stores, configuration files, settings, services, contexts, routes and at last the HTTP
 * server, each step using what the earlier ones made. Requests then go through real HTTP, while
 * the clock, the printed lines and the log records are shared between the test's thread and the
 * server's threads.
 */
#include "tests/support/api_fixture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/broker/broker_pool.h"
#include "app/http/http.h"
#include "app/routers/context.h"
#include "app/routers/mount.h"
#include "app/routers/stream/engine_client.h"
#include "app/services/programme_guide_service.h"
#include "app/utils/session_rules.h"

namespace zelk::testing {
namespace {

std::string level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "TRACE";
  }
}

// Keeps every record as "LEVEL message".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // The base class already holds mutex_ when it calls this, so locking it here again would
  // deadlock. records() and clear() are called from outside and must take it themselves.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Uses the bare message and not the formatted line, so no time or logger name gets into the
    // records.
    records_.push_back(level_name(msg.level) + " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
};

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace

struct ApiFixture::Impl {
  core::Settings settings;
  std::unique_ptr<broker::BrokerPool> broker;
  text::Clock clock;
  std::unique_ptr<utils::SessionRules> rules;
  std::unique_ptr<services::ProgrammeGuideService> guide_service;
  std::unique_ptr<stream::EngineClient> engine;
  std::unique_ptr<routers::Context> context;
  std::unique_ptr<routers::StreamContext> stream_context;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  mutable std::mutex printed_mutex;
  std::vector<std::string> printed;
};

ApiFixture::ApiFixture(ApiOptions options)
    : store8_(std::make_unique<RedisServer>("pw8-secret")),
      store9_(std::make_unique<RedisServer>("pw9-secret")),
      now_us_(std::make_shared<std::atomic<std::int64_t>>(options.now_us)),
      impl_(std::make_unique<Impl>()) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zelk-confs-XXXXXX";
  confs_dir_ = ::mkdtemp(pattern);
  // The passwords must agree with those the two stores were started with above.
  write_file(confs_dir_ + "/broker.yml", "b8_pass: pw8-secret\nb9_pass: pw9-secret\n");
  write_file(confs_dir_ + "/edge.yml", "- domain:\n    - edge.example.net\n    - edge2.example.net\n");

  auto& s = impl_->settings;
  s.CONFS_DIR = confs_dir_;
  s.etc_dir = confs_dir_;
  // Three of the brokers share the first store, and only the fourth uses the second.
  s.gbroker_port = s.sbroker_port = s.lbroker_port = store8_->port();
  s.vbroker_port = store9_->port();
  s.redis_connect_timeout = std::chrono::milliseconds(500);
  s.redis_command_timeout = std::chrono::milliseconds(1000);
  s.engine_connect_timeout = std::chrono::milliseconds(500);
  s.engine_timeout = std::chrono::milliseconds(2000);
  // Runs after the defaults, so it can override any of them, and before the objects below are
  // built from the settings.
  if (options.configure) options.configure(s);

  // The clock holds its own reference to the shared counter and loads it on each reading, so
  // set_now_us takes effect at the next one.
  auto now = now_us_;
  impl_->clock = text::Clock{[now] { return now->load(); }};
  impl_->broker = std::make_unique<broker::BrokerPool>(s);
  impl_->rules = std::make_unique<utils::SessionRules>(impl_->clock, s.premium_app_types);
  impl_->guide_service = std::make_unique<services::ProgrammeGuideService>(services::EpgRepository(*impl_->broker->GBROKER));
  impl_->engine = std::make_unique<stream::EngineClient>(
      stream::EngineOptions{s.engine_connect_timeout, s.engine_timeout, s.engine_body_limit});
  Impl* impl = impl_.get();
  impl_->context = std::make_unique<routers::Context>(routers::Context{
      s, *impl_->broker, *impl_->rules, impl_->clock, *impl_->guide_service,
      [impl](std::string_view line) {
        // Routes may print from several server threads at once, while a test reads the lines.
        std::lock_guard lock(impl->printed_mutex);
        impl->printed.emplace_back(line);
      }});
  impl_->stream_context = std::make_unique<routers::StreamContext>(routers::StreamContext{s, *impl_->engine});

  auto logger = std::make_shared<spdlog::logger>("root", impl_->sink);
  logger->set_level(spdlog::level::debug);
  // The default logger belongs to the process: a fixture built later takes over the records, and
  // the earlier one gets no more.
  spdlog::set_default_logger(logger);

  routers::mount_all(impl_->router, *impl_->context, *impl_->stream_context);
  http::ServerOptions server_options;
  server_options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; port() reports the one in use.
  server_options.port = 0;
  server_options.io_threads = 4;
  impl_->server = std::make_unique<http::Server>(impl_->router, server_options);
  impl_->server->start();
}

ApiFixture::~ApiFixture() {
  // Must come first. The printed lines and their mutex are declared after the server in Impl and
  // so are destroyed before it, and a route still running would write to them.
  impl_->server->stop();
  // Clean-up failures are dropped, since an exception must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(confs_dir_, ignored);
}

const core::Settings& ApiFixture::settings() const { return impl_->settings; }
int ApiFixture::port() const { return impl_->server->port(); }

HttpReply ApiFixture::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) const {
  return http_get(port(), target, std::move(headers));
}

HttpReply ApiFixture::request(const HttpRequest& request) const { return http_request(port(), request); }

std::vector<std::string> ApiFixture::printed() const {
  std::lock_guard lock(impl_->printed_mutex);
  return impl_->printed;
}

std::vector<std::string> ApiFixture::logged() const { return impl_->sink->records(); }

void ApiFixture::clear_output() {
  {
    std::lock_guard lock(impl_->printed_mutex);
    impl_->printed.clear();
  }
  impl_->sink->clear();
}

ApiFixture& shared_api() {
  // Stored keys, clock and captured output carry over from test to test, so a test that depends on
  // them has to reset them itself.
  static ApiFixture fixture;
  return fixture;
}

}  // namespace zelk::testing
