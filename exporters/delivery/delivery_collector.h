// delivery_audience_exporter's collector: viewers of the last minute per live channel and per device
// class; and the device family that vod_audience_exporter shares.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/broker/redis_client.h"
#include "app/json/json.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/lines.h"
#include "exporters/portal/session_core.h"

namespace zelk::exporters::delivery {

inline constexpr std::string_view kLiveFamily = "tavio_delivery_viewers";
inline constexpr std::array<std::string_view, 6> kLiveClasses{"Browser", "Mobile", "Roku", "Smart-TV", "STB", "CajaLinux"};

// A channel record: the document's uid, gid and name as stored.
struct ChannelRecord {
  json::value id;
  json::value gid;
  json::value name;
};

// The device family: one sample per class of the list, in list order, labelled ua, with the number of
// reduced events of that class (0 when none). An event without ua, or with a ua that is neither
// empty nor text, throws.
GaugeFamily set_viewers_device(std::string_view family, const Reduced& rt_groups,
                               std::span<const std::string_view> classes);

// The channel family: one sample per channel record, in record order, labelled ch with the name of
// the first record of the same id, valued with the reduced events whose ch equals the id; prints
// "channel <name>" for each. Throws when an event has no ch, or when the ch values of two or more
// events are not all numbers or all texts.
GaugeFamily set_viewers_channel(const Reduced& rt_groups, const std::vector<ChannelRecord>& channels, LinePrinter& out);

// delivery_audience_exporter's collector.
class JsonCollector final : public Collector {
 public:
  JsonCollector(const broker::BlockingRedisClient& gbroker, LinePrinter& out, WallClock clock = system_epoch_seconds);
  void put(const json::value& event) { core_.put(event); }
  // Prints "Getting channels from broker"; the records in scan order, or none after a failure
  // (reported as "error <text>").
  std::optional<std::vector<ChannelRecord>> load_channels();
  std::vector<GaugeFamily> collect() override;
  // The scrape after the channel load: reduction and both families, or none (with "Error to connect
  // in KVS!") without channels.
  std::vector<GaugeFamily> collect_from(Window window, const std::optional<std::vector<ChannelRecord>>& channels);
  SessionCore& core() { return core_; }

 private:
  const broker::BlockingRedisClient& gbroker_;
  LinePrinter& out_;
  SessionCore core_;
};

}  // namespace zelk::exporters::delivery
