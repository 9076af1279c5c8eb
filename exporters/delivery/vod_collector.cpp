#include "exporters/delivery/vod_collector.h"

#include <algorithm>

namespace zelk::exporters::vod {

GaugeFamily set_viewers_vod(const Reduced& rt_groups) {
  GaugeFamily viewers{std::string(kVodFamily), "Audience per vod(last minute)", {}};
  check_keys_orderable(rt_groups, "vod");
  // The distinct values in order of first appearance with their counts, then sorted stably: equal
  // values meet in runs led by the one that appeared first, as in a stable sort of every event.
  const std::uint32_t mark = rt_groups.fresh_mark();
  std::vector<const Interned*> distinct;
  for (const ReducedEvent& event : rt_groups.events()) {
    const Interned* vod = event.key;
    if (vod->mark != mark) {
      vod->mark = mark;
      vod->number = 0;
      distinct.push_back(vod);
    }
    ++vod->number;
  }
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const Interned* a, const Interned* b) { return json::py_less(a->value, b->value); });
  for (std::size_t i = 0; i < distinct.size();) {
    const Interned* first = distinct[i];
    std::size_t count = 0;
    for (; i < distinct.size() && json::py_equal(first->value, distinct[i]->value); ++i) count += distinct[i]->number;
    viewers.add({{"vod", label_text(first->value)}}, static_cast<double>(count));
  }
  return viewers;
}

JsonCollector::JsonCollector(LinePrinter& out, WallClock clock)
    : core_(SessionCore::Options{decode_vod_event, {}, [&out](std::string_view line) { out.line(line); },
                                 std::move(clock)}) {}

std::vector<GaugeFamily> JsonCollector::collect() {
  const Reduced rt_groups = core_.format_rt_group(core_.window());
  std::vector<GaugeFamily> families;
  families.push_back(set_viewers_vod(rt_groups));
  families.push_back(delivery::set_viewers_device(kVodFamily, rt_groups, kVodClasses));
  return families;
}

}  // namespace zelk::exporters::vod
