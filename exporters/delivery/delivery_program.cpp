/*
 * Takes an exporter from start-up to its endless pop loop: settings and broker clients first, then
 * the HTTP endpoint, then the collector. The two flows meet in the collector: this thread feeds it
 * popped events through program.put, while the server's threads read it through registry.scrape. A
 * failure in the settings, the clients or the endpoint goes to standard error and returns 1 before
 * anything is popped.
 */
#include "exporters/delivery/delivery_program.h"

#include <malloc.h>

#include <cstdio>
#include <exception>

#include "app/text/text.h"
#include "exporters/portal/broker_config.h"
#include "exporters/portal/metrics_server.h"
#include "exporters/portal/pop_loop.h"
#include "exporters/portal/settings.h"

namespace zelk::exporters::delivery {

int run_delivery_program(const DeliveryProgram& program) {
  // A scrape allocates and frees some megabytes (the reduced events): keep freed memory in the heap
  // instead of mapping it afresh at every scrape.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  LinePrinter& out = stdout_lines();
  ExporterSettings settings;
  ExporterBrokers brokers;
  try {
    settings = exporter_settings_from_environment(program.default_port);
    brokers = make_exporter_brokers(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.name, text::escape_for_log(e.what()).c_str());
    return 1;
  }

  // Declared before the server, whose scrape callback holds a reference to it, so that it is
  // destroyed after the server.
  Registry registry;
  std::unique_ptr<MetricsServer> server;
  try {
    server = std::make_unique<MetricsServer>(
        "0.0.0.0", settings.metrics_port, [&registry] { return registry.scrape(); },
        [&out](std::string_view failure) { out.line(std::string("scrape failed: ") + std::string(failure)); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.name, text::escape_for_log(e.what()).c_str());
    return 1;
  }

  // The endpoint already answers by now; until the registration below, a scrape finds no
  // collectors and returns an empty body.
  const std::unique_ptr<Collector> collector = program.make_collector(*brokers.GBROKER, out);
  try {
    registry.register_collector(*collector);
  } catch (const std::exception& e) {
    out.line(std::string("Could not register collector: ") + e.what());
  }

  const PopReport report{
      [&] { out.line(program.collected_line); },
      [&](std::string_view failure) { out.line("failed to get key access from redis: " + std::string(failure)); },
  };
  run_pop_loop(*brokers.LBROKER, program.list,
               [&](json::value event) { program.put(*collector, std::move(event)); }, report);
  return 0;
}

}  // namespace zelk::exporters::delivery
