// The Roku feed: the stored feed text names the node through a placeholder.
#pragma once

#include <string>
#include <string_view>

namespace zelk::routers::vod {

inline constexpr std::string_view kRokuPlaceholder = "provider_url";

// `feed` with every occurrence of "provider_url" replaced by `domain`, left to right, as plain
// text (no JSON escaping, word boundaries ignored); the inserted text is never searched again.
std::string replace_placeholder(std::string_view feed, std::string_view domain);

}  // namespace zelk::routers::vod
