// A title's VOD document amended for one profile: the path of its master playlist and the
// profile's resume positions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/json/json.h"

namespace zelk::routers::vod {

// Reads the profile's watching list afresh: its JSON text, or nullopt when none is stored. May
// throw (a store failure).
using WatchingListReader = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// The playlist path handed out for a VOD document's `name`.
std::string vod_playlist_path(std::string_view name);

// Sets `playlist` when the document is an object with a text `name`. Then, by `idMultimedia`: null
// marks a single title, whose `watching_time` becomes 0 and then the `time` of the last watching
// entry whose `name` is `vod_id`; any other value marks a series, each of whose episodes (in
// `seasons`, season by season) gets `watching_time` 0 and then the `time` of the last entry whose
// `name` equals the episode's, the watching list being read anew for each episode. A failure while
// reading or walking the watching list ends that scan and keeps the value reached. Throws
// (MissingMember, WrongType) when the document is no object or lacks `idMultimedia`, and for a
// series whose `seasons` is missing or not an object of objects of episode objects.
boost::asio::awaitable<void> amend_vod_document(json::value& document, std::string_view vod_id,
                                                const WatchingListReader& read_watching_list);

}  // namespace zelk::routers::vod
