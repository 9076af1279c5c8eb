#include "app/routers/stream/build_response.h"

#include <utility>

namespace zelk::routers::stream {

http::Response playlist_response(std::string text, http::HeaderList headers) {
  return http::raw_response(std::move(text), 200, std::move(headers), kPlaylistMediaType);
}

}  // namespace zelk::routers::stream
