#include "exporters/delivery/vod_collector.h"

namespace zelk::exporters::vod {

GaugeFamily set_viewers_vod(const std::vector<Event>& rt_groups) {
  GaugeFamily viewers{std::string(kVodFamily), "Audience per vod(last minute)", {}};
  std::vector<const json::value*> vods;
  vods.reserve(rt_groups.size());
  for (const Event& event : rt_groups) vods.push_back(&member(*event, "vod"));
  sort_by_json_key(vods, [](const json::value* v) -> const json::value& { return *v; });
  std::vector<std::pair<const json::value*, std::size_t>> counted;
  for (const json::value* vod : vods) {
    if (counted.empty() || !json::py_equal(*counted.back().first, *vod)) counted.emplace_back(vod, 0);
    ++counted.back().second;
  }
  for (const auto& [vod, count] : counted) viewers.add({{"vod", label_text(*vod)}}, static_cast<double>(count));
  return viewers;
}

JsonCollector::JsonCollector(LinePrinter& out, WallClock clock)
    : core_([&out](std::string_view line) { out.line(line); }, std::move(clock)) {}

std::vector<GaugeFamily> JsonCollector::collect() {
  const std::vector<Event> data = core_.window();
  const std::vector<Event> rt_groups = format_rt_group(data);
  std::vector<GaugeFamily> families;
  families.push_back(set_viewers_vod(rt_groups));
  families.push_back(delivery::set_viewers_device(kVodFamily, rt_groups, kVodClasses));
  return families;
}

}  // namespace zelk::exporters::vod
