/*
 * Loads the channel documents in two passes, first collecting the matching keys, then fetching and
 * parsing their values in batches. The result is all or nothing: one vanished key or one bad value
 * throws away the whole read.
 */
#include "exporters/portal/channel_documents.h"

#include <stdexcept>

namespace zelk::exporters {

namespace {
constexpr std::size_t kBatch = 256;
}  // namespace

std::vector<ChannelDocument> read_channel_documents(const broker::BlockingRedisClient& store) {
  std::vector<std::string> keys;
  store.scan(kChannelPattern, [&](std::string_view key) { keys.emplace_back(key); });

  std::vector<ChannelDocument> channels;
  channels.reserve(keys.size());
  // Asks for at most kBatch values per call: 600 keys go as 256, 256 and 88. values[i] belongs to
  // batch[i], which keeps the result in scan order.
  for (std::size_t from = 0; from < keys.size(); from += kBatch) {
    const std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                         keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), from + kBatch)));
    const auto values = store.get_many(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!values[i]) throw std::runtime_error("channel document " + batch[i] + " is gone");
      try {
        channels.push_back(ChannelDocument{batch[i], json::parse(*values[i])});
      } catch (const json::ParseError& e) {
        throw std::runtime_error("channel document " + batch[i] + " is not JSON: " + e.what());
      }
    }
  }
  return channels;
}

// Returns a reference rather than a copy, so the channel must outlive its use.
const json::value& channel_member(const ChannelDocument& channel, const char* name) {
  if (!channel.document.is_object()) throw json::TypeError("channel document " + channel.key + " is not an object");
  const json::value* found = json::find(channel.document, name);
  if (found == nullptr) throw json::TypeError("channel document " + channel.key + " has no member " + name);
  return *found;
}

}  // namespace zelk::exporters
