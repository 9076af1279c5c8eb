// The channel documents that the portal and live exporters read at every scrape.
#pragma once

#include <string>
#include <vector>

#include "app/broker/redis_client.h"
#include "app/json/json.h"

namespace zelk::exporters {

inline constexpr const char* kChannelPattern = "ch:QX*";

struct ChannelDocument {
  std::string key;
  json::value document;
};

// A full SCAN of ch:QX* from cursor 0 to its end, keys in the order returned (duplicates kept), then
// a GET of each key, each value decoded. Throws on any failure: the store unreachable or refusing,
// a key gone before its GET, a value that is not JSON.
std::vector<ChannelDocument> read_channel_documents(const broker::BlockingRedisClient& store);

// The document's member, for a channel record; throws json::TypeError when the document is not an
// object or lacks it.
const json::value& channel_member(const ChannelDocument& channel, const char* name);

}  // namespace zelk::exporters
