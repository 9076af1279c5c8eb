/*
 * Turns a window of live events and the channel records read from the broker into audience gauges,
 * one family split by channel and one by device class. A collection takes the window from the
 * session core, loads the channels, reduces the window to events and counts them twice. Without
 * channels it returns no families at all. The channel count keeps its running totals inside the
 * interned key values that the events share, so it relies on a fresh mark for each count.
 */
#include "exporters/delivery/delivery_collector.h"

#include <array>
#include <string>
#include <unordered_map>

#include "exporters/portal/channel_documents.h"

namespace zelk::exporters::delivery {

// Counts every event by its platform index, then reports only the requested classes, in their
// given order and with 0 where nothing was seen. A single event carrying a failure ends the whole
// count with a TypeError.
GaugeFamily set_viewers_device(std::string_view family, const Reduced& rt_groups,
                               std::span<const std::string_view> classes) {
  GaugeFamily viewers{std::string(family), "Audience per device(last minute)", {}};
  std::array<std::size_t, kDeviceClasses.size()> counts{};
  for (const ReducedEvent& event : rt_groups.events()) {
    if (event.failure != nullptr) throw json::TypeError(*event.failure);
    ++counts[event.platform];
  }
  for (const std::string_view cls : classes) {
    viewers.add({{"ua", std::string(cls)}}, static_cast<double>(counts[device_class_index(cls)]));
  }
  return viewers;
}

GaugeFamily set_viewers_channel(const Reduced& rt_groups, const std::vector<ChannelRecord>& channels, LinePrinter& out) {
  GaugeFamily viewers{std::string(kLiveFamily), "Audience per channel(last minute)", {}};
  // Order the events by ch (which fails on kinds that cannot be ordered), then count per ch value.
  check_keys_orderable(rt_groups, "ch");
  // The mark tells whether a key's number belongs to this count: a key with another mark is reset
  // and listed on first sight, so no clearing pass is needed. Events with keys a, b, a leave
  // distinct as a, b with numbers 2 and 1.
  const std::uint32_t mark = rt_groups.fresh_mark();
  std::vector<const Interned*> distinct;
  for (const ReducedEvent& event : rt_groups.events()) {
    const Interned* ch = event.key;
    if (ch->mark != mark) {
      ch->mark = mark;
      ch->number = 0;
      distinct.push_back(ch);
    }
    ++ch->number;
  }
  std::unordered_map<std::string, std::size_t> counts;
  // Adds rather than assigns, because separate interned values may share an equality key and their
  // counts then belong together.
  for (const Interned* ch : distinct) counts[equality_key(ch->value)] += ch->number;

  // Records that share an id carry the name of the first of them.
  std::unordered_map<std::string, const json::value*> first_name;
  // try_emplace keeps an existing entry, which is what makes the first name win. The pointers
  // refer into channels, which stays unchanged while they are used.
  for (const ChannelRecord& record : channels) first_name.try_emplace(equality_key(record.id), &record.name);
  for (const ChannelRecord& record : channels) {
    const std::string key = equality_key(record.id);
    const std::string name = label_text(*first_name.at(key));
    out.line("channel " + name);
    // Channels without events are reported as 0. Events whose key matches no record do not appear
    // in the result.
    const auto it = counts.find(key);
    viewers.add({{"ch", name}}, it == counts.end() ? 0.0 : static_cast<double>(it->second));
  }
  return viewers;
}

// The log callback holds out by reference, so the printer must outlive the collector.
JsonCollector::JsonCollector(const broker::BlockingRedisClient& gbroker, LinePrinter& out, WallClock clock)
    : gbroker_(gbroker),
      out_(out),
      core_(SessionCore::Options{decode_live_event, {}, [&out](std::string_view line) { out.line(line); },
                                 std::move(clock)}) {}

// A failed read gives nullopt and drops the records gathered so far, while a broker without
// channel documents gives an empty vector.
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
  // Taken before the broker is read, so the time spent loading channels comes after the window is
  // fixed.
  Window window = core_.window();
  const std::optional<std::vector<ChannelRecord>> channels = load_channels();
  return collect_from(std::move(window), channels);
}

std::vector<GaugeFamily> JsonCollector::collect_from(Window window,
                                                     const std::optional<std::vector<ChannelRecord>>& channels) {
  // The window is moved from here and must not be used again. The reduction runs ahead of the
  // channel check, so it takes place even when no families are returned.
  const Reduced rt_groups = core_.format_rt_group(std::move(window));
  if (!channels || channels->empty()) {
    out_.line("Error to connect in KVS!");
    return {};
  }
  std::vector<GaugeFamily> families;
  // Both families use the name kLiveFamily and differ in their label, ch here and ua in the next.
  // An exception from either count leaves the caller with neither.
  families.push_back(set_viewers_channel(rt_groups, *channels, out_));
  families.push_back(set_viewers_device(kLiveFamily, rt_groups, kLiveClasses));
  return families;
}

}  // namespace zelk::exporters::delivery
