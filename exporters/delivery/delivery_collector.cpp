#include "exporters/delivery/delivery_collector.h"

#include <string>
#include <unordered_map>

#include "exporters/portal/channel_documents.h"

namespace zelk::exporters::delivery {

GaugeFamily set_viewers_device(std::string_view family, const std::vector<Event>& rt_groups,
                               std::span<const std::string_view> classes) {
  GaugeFamily viewers{std::string(family), "Audience per device(last minute)", {}};
  std::unordered_map<std::string_view, std::size_t> counts;
  for (const Event& event : rt_groups) ++counts[get_platform_by_user_agent(member(*event, "ua"))];
  for (const std::string_view cls : classes) {
    const auto it = counts.find(cls);
    viewers.add({{"ua", std::string(cls)}}, it == counts.end() ? 0.0 : static_cast<double>(it->second));
  }
  return viewers;
}

GaugeFamily set_viewers_channel(const std::vector<Event>& rt_groups, const std::vector<ChannelRecord>& channels,
                                LinePrinter& out) {
  GaugeFamily viewers{std::string(kLiveFamily), "Audience per channel(last minute)", {}};
  // Order the events by ch (which fails on kinds that cannot be ordered), then count per ch value.
  std::vector<const json::value*> keys;
  keys.reserve(rt_groups.size());
  for (const Event& event : rt_groups) keys.push_back(&member(*event, "ch"));
  check_orderable(keys);
  std::unordered_map<std::string, std::size_t> counts;
  for (const json::value* ch : keys) ++counts[equality_key(*ch)];

  // Records that share an id carry the name of the first of them.
  std::unordered_map<std::string, const json::value*> first_name;
  for (const ChannelRecord& record : channels) first_name.try_emplace(equality_key(record.id), &record.name);
  for (const ChannelRecord& record : channels) {
    const std::string key = equality_key(record.id);
    const std::string name = label_text(*first_name.at(key));
    out.line("channel " + name);
    const auto it = counts.find(key);
    viewers.add({{"ch", name}}, it == counts.end() ? 0.0 : static_cast<double>(it->second));
  }
  return viewers;
}

JsonCollector::JsonCollector(const broker::BlockingRedisClient& gbroker, LinePrinter& out, WallClock clock)
    : gbroker_(gbroker), out_(out), core_([&out](std::string_view line) { out.line(line); }, std::move(clock)) {}

std::optional<std::vector<ChannelRecord>> JsonCollector::load_channels() {
  out_.line("Getting channels from broker");
  try {
    std::vector<ChannelRecord> records;
    for (const ChannelDocument& channel : read_channel_documents(gbroker_)) {
      ChannelRecord record;
      record.id = channel_member(channel, "uid");
      record.gid = channel_member(channel, "gid");
      record.name = channel_member(channel, "name");
      records.push_back(std::move(record));
    }
    return records;
  } catch (const std::exception& e) {
    out_.line(std::string("error ") + e.what());
    return std::nullopt;
  }
}

std::vector<GaugeFamily> JsonCollector::collect() {
  const std::vector<Event> data = core_.window();
  const std::optional<std::vector<ChannelRecord>> channels = load_channels();
  const std::vector<Event> rt_groups = format_rt_group(data);
  if (!channels || channels->empty()) {
    out_.line("Error to connect in KVS!");
    return {};
  }
  std::vector<GaugeFamily> families;
  families.push_back(set_viewers_channel(rt_groups, *channels, out_));
  families.push_back(set_viewers_device(kLiveFamily, rt_groups, kLiveClasses));
  return families;
}

}  // namespace zelk::exporters::delivery
