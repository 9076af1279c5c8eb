// delivery_audience_exporter: pops the list "access" for ever and serves the live viewers per channel
// and per device class on port 9200.
#include "exporters/delivery/delivery_collector.h"
#include "exporters/delivery/delivery_program.h"

using namespace zelk::exporters;

int main() {
  return delivery::run_delivery_program(delivery::DeliveryProgram{
      "delivery_audience_exporter", 9200, "access", "access collected from redis",
      [](const zelk::broker::BlockingRedisClient& gbroker, LinePrinter& out) -> std::unique_ptr<Collector> {
        return std::make_unique<delivery::JsonCollector>(gbroker, out);
      },
      [](Collector& collector, zelk::json::value event) {
        static_cast<delivery::JsonCollector&>(collector).put(std::move(event));
      }});
}
