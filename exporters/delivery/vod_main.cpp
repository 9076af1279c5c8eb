// vod_audience_exporter: pops the list "access_vod" for ever and serves the VOD viewers per VOD and
// per device class on port 9300. GBROKER is built (broker.yml must hold b8_pass) and never used.
#include "exporters/delivery/delivery_program.h"
#include "exporters/delivery/vod_collector.h"

using namespace zelk::exporters;

int main() {
  return delivery::run_delivery_program(delivery::DeliveryProgram{
      "vod_audience_exporter", 9300, "access_vod", "access_vod collected from redis",
      [](const zelk::broker::BlockingRedisClient&, LinePrinter& out) -> std::unique_ptr<Collector> {
        return std::make_unique<vod::JsonCollector>(out);
      },
      [](Collector& collector, zelk::json::value event) {
        static_cast<vod::JsonCollector&>(collector).put(std::move(event));
      }});
}
