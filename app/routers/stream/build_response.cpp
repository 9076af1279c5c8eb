#include "app/routers/stream/build_response.h"

#include <utility>

namespace zelk::routers::stream {

http::HeaderList fixed_headers() {
  return {
      {"Cache-Control", "max-age=0, no-cache"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Accept, Content-Type, Authorization"},
      {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE"},
  };
}

http::Response build_response(const json::value& body, unsigned status, std::string_view media_type) {
  return http::json_response(body, status, media_type, fixed_headers());
}

http::Response playlist_response(std::string text, http::HeaderList headers) {
  return http::raw_response(std::move(text), 200, std::move(headers), kPlaylistMediaType);
}

}  // namespace zelk::routers::stream
