// The portal exporter's collector: at every scrape, the unique accounts and the screens of the last
// minute per domain and provider, in total and by channel, platform, platform detail, and platform
// and channel (ten gauge families).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "app/broker/redis_client.h"
#include "app/json/json.h"
#include "exporters/portal/exposition.h"
#include "exporters/portal/lines.h"
#include "exporters/portal/node_identity.h"
#include "exporters/portal/session_core.h"
#include "exporters/portal/ua_parser.h"

namespace zelk::exporters::portal {

// The channel map of one scrape: uid -> (id, gid, name); a later document with the same uid replaces
// the entry. Keys match in JSON kind and value (5 and "5" differ).
class ChannelMap {
 public:
  struct Entry {
    json::value id;
    json::value gid;
    json::value name;
  };
  void put(Entry entry);
  const Entry* find(const json::value& uid) const;
  // The position of the entry for uid among the entries; a position stays valid while no entry is put.
  std::optional<std::size_t> find_index(const json::value& uid) const;
  const Entry& entry(std::size_t index) const { return entries_[index]; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct PortalParts {
  const broker::BlockingRedisClient* gbroker = nullptr;  // the channel documents
  const UaParser* parser = nullptr;
  spdlog::logger* log = nullptr;                 // the root log
  LinePrinter* out = nullptr;                    // standard output
  std::string public_ip;                         // found once, before the collector is built
  ProviderName::Options provider;
  WallClock clock = system_epoch_seconds;
};

// What the portal's families read of an event: acc, dom, ua and ch. The first of them that cannot be
// counted (no acc, a dom that is not text, no ua or one that is neither empty nor text, no ch) is the
// failure that the event raises when it is counted.
void decode_portal_event(const json::value& event, SessionRecord& record, EventPools& pools);

class JsonCollector final : public Collector {
 public:
  explicit JsonCollector(PortalParts parts);

  void put(const json::value& event) { core_.put(event); }

  // window, channel map, one event per refresh token, provider refresh, then the ten families, or
  // none at all (with "Error to connect in KVS!") when the channel load failed or found nothing.
  std::vector<GaugeFamily> collect() override;

  // The channel map; after a failure, reported as "error <text>" on standard output, none.
  std::optional<ChannelMap> load_channels();

  // The ten families from the reduced events. An event that cannot be counted ends the counting (one
  // DEBUG record); the families hold what was counted before it.
  std::vector<GaugeFamily> set_audience_metric(const Reduced& rt_groups, const ChannelMap& channels,
                                               const std::optional<std::string>& provider) const;

  void get_provider_name() { provider_.get_provider_name(); }
  std::optional<std::string> provider() const { return provider_.provider(); }
  const std::string& public_ip() const { return parts_.public_ip; }
  SessionCore& core() { return core_; }

 private:
  PortalParts parts_;
  SessionCore core_;
  ProviderName provider_;
};

}  // namespace zelk::exporters::portal
