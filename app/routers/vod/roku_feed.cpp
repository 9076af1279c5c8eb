/*
 * Builds the output in one pass, copying the text between placeholders and the domain in place of
 * each.
 */
#include "app/routers/vod/roku_feed.h"

namespace zelk::routers::vod {

std::string replace_placeholder(std::string_view feed, std::string_view domain) {
  std::string out;
  out.reserve(feed.size());
  std::size_t from = 0;
  for (std::size_t at = feed.find(kRokuPlaceholder); at != std::string_view::npos;
       at = feed.find(kRokuPlaceholder, from)) {
    out.append(feed.substr(from, at - from));
    out.append(domain);
    from = at + kRokuPlaceholder.size();
  }
  // Copies the tail, or the whole feed when no placeholder was found.
  out.append(feed.substr(from));
  return out;
}

}  // namespace zelk::routers::vod
