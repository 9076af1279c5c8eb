// GETs of large documents that many requests read at once (the catalogues): concurrent calls for
// the same key on the same store share one command and one copy of the value. A call made while
// another call for that key is waiting for its reply takes that reply, so the store sends the
// document once, and the process holds it once, however many requests are reading it. A GET that
// brings back the very text that an earlier one landed with, while that one is still held, hands out
// the copy held: a document that does not change is held once, not once for each read that overlaps
// the searches still using the one before.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/broker/redis_client.h"

namespace zelk::broker {

using SharedValue = std::shared_ptr<const std::optional<std::string>>;

// GET of `key` through `client`, shared with the concurrent calls for the same client and key
// from any loop; the value is the one held already when it is byte-identical. Throws what the GET
// throws, to every call that shared it.
boost::asio::awaitable<SharedValue> shared_get(const RedisClient& client, std::string key);

}  // namespace zelk::broker
