// portal_audience_exporter: pops the list "audience" for ever and serves the portal's audience
// families on port 9400.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/text/text.h"
#include "exporters/portal/broker_config.h"
#include "exporters/portal/lines.h"
#include "exporters/portal/metrics_server.h"
#include "exporters/portal/node_identity.h"
#include "exporters/portal/pop_loop.h"
#include "exporters/portal/portal_collector.h"
#include "exporters/portal/portal_log.h"
#include "exporters/portal/settings.h"
#include "exporters/portal/ua_parser.h"

using namespace zelk::exporters;

int main() {
  // A scrape allocates and frees some megabytes (the reduced events, the counts, the text): keep freed
  // memory in the heap instead of mapping it afresh at every scrape.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // Load: settings, logging, broker file and clients, the user-agent rules. Any failure ends the
  // program before the endpoint opens.
  std::shared_ptr<spdlog::logger> log;
  ExporterSettings settings;
  ExporterBrokers brokers;
  std::unique_ptr<UaParser> parser;
  try {
    settings = exporter_settings_from_environment(9400);
    log = make_portal_logger(settings.portal_log_file);
    brokers = make_exporter_brokers(settings);
    parser = std::make_unique<UaParser>(settings.uap_regexes);
  } catch (const std::exception& e) {
    if (log) log->error("{}", e.what());
    else std::fprintf(stderr, "portal_audience_exporter: %s\n", zelk::text::escape_for_log(e.what()).c_str());
    return 1;
  }

  Registry registry;
  std::unique_ptr<MetricsServer> server;
  try {
    server = std::make_unique<MetricsServer>(
        "0.0.0.0", settings.metrics_port, [&registry] { return registry.scrape(); },
        [&log](std::string_view failure) { log->error("scrape failed: {}", failure); });
  } catch (const std::exception& e) {
    log->error("{}", e.what());
    return 1;
  }

  const CurlHttpsGetter directory(settings.directory_ca_file, settings.directory_connect_timeout,
                                  settings.directory_timeout);
  portal::PortalParts parts;
  parts.gbroker = brokers.GBROKER.get();
  parts.parser = parser.get();
  parts.log = log.get();
  parts.out = &stdout_lines();
  parts.public_ip = get_public_ip_edge(stdout_lines());
  parts.provider = ProviderName::Options{settings.directory_url, settings.node_key_file, &directory, utc_now};
  portal::JsonCollector collector(std::move(parts));
  try {
    registry.register_collector(collector);
  } catch (const std::exception& e) {
    stdout_lines().line(std::string("Could not register collector: ") + e.what());
  }

  log->warn("While...");
  const PopReport report{
      [&log] { log->debug("audience collected from redis"); },
      [&log](std::string_view failure) { log->debug("failed to get key access from redis: {}", failure); },
  };
  run_pop_loop(*brokers.LBROKER, "audience", [&collector](zelk::json::value event) { collector.put(std::move(event)); },
               report);
  return 0;
}
