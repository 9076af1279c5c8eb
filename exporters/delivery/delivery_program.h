// Start-up and main of the two delivery exporters, which differ only in their list, port, collected
// line and collector. Every diagnostic is one line on standard output.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/broker/redis_client.h"
#include "app/json/json.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/lines.h"

namespace zelk::exporters::delivery {

struct DeliveryProgram {
  const char* name;                 // for start-up failures on standard error
  unsigned short default_port;
  std::string list;                 // the event list popped
  std::string collected_line;       // printed after every pop
  // Builds the collector from GBROKER; put hands it one event.
  std::function<std::unique_ptr<Collector>(const broker::BlockingRedisClient& gbroker, LinePrinter& out)> make_collector;
  std::function<void(Collector&, json::value)> put;
};

// Loads (broker file, GBROKER, LBROKER), opens the endpoint, builds and registers the collector and
// pops for ever; returns 1 when loading or the endpoint fails.
int run_delivery_program(const DeliveryProgram& program);

}  // namespace zelk::exporters::delivery
