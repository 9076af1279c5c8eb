// vod_audience_exporter's collector: viewers of the last minute per VOD and per device class.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "app/json/json.h"
#include "exporters/delivery/delivery_collector.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/lines.h"
#include "exporters/portal/session_core.h"

namespace zelk::exporters::vod {

inline constexpr std::string_view kVodFamily = "tavio_vod_delivery_viewers";
inline constexpr std::array<std::string_view, 5> kVodClasses{"Browser", "Mobile", "Roku", "Smart-TV", "STB"};

// The VOD family: one sample per distinct vod, in ascending order (numbers by value, texts by code
// point), labelled vod. Throws when an event has no vod, or when the vod values of two or more events
// are not all numbers or all texts.
GaugeFamily set_viewers_vod(const Reduced& rt_groups);

class JsonCollector final : public Collector {
 public:
  explicit JsonCollector(LinePrinter& out, WallClock clock = system_epoch_seconds);
  void put(const json::value& event) { core_.put(event); }
  // The VOD family, then the device family, on every scrape.
  std::vector<GaugeFamily> collect() override;
  SessionCore& core() { return core_; }

 private:
  SessionCore core_;
};

}  // namespace zelk::exporters::vod
