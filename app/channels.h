// Which live channels the holder of an access token may see: the token document's channel groups
// applied to every channel document, for the service's other components (no route of this API).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/broker/broker_pool.h"
#include "app/json/json.h"
#include "app/utils/session_rules.h"

namespace zelk::channels {

// The live channel documents that the token permits (every group for a premium caller), each
// cleaned, sorted by `number` (stable). Reads the token document under the bare token in SBROKER
// and every `ch:QX*` document in GBROKER; an absent token document gives an empty list and one
// ERROR line. Any other failure propagates (RedisError, json::ParseError, json::TypeError).
boost::asio::awaitable<std::vector<json::object>> access_token_channels(const broker::BrokerPool& broker,
                                                const utils::SessionRules& rules,
                                                std::string_view t,
                                                std::optional<std::string_view> x_internal_app_type);

// True exactly when the channel is live, its group is granted (or "*" is) and its group is not
// refused. Throws json::TypeError when `live`, `gid`, `chgids` or `chgids_fixeds_not_granted` is
// missing or of the wrong kind, whether the channel is live or not.
bool is_channel_allowed(const json::value& channel, const json::value& access_token);

// Sets `health` to 1 and removes gid, packetizer, failover, analyzer, access and tvgid, keeping the
// order of the other members. Throws json::TypeError when one of those six is missing.
json::object& cleaned(json::object& ch);

}  // namespace zelk::channels
