#include "app/routers/stream/build_response.h"

#include <utility>

#include "app/http/compute.h"

namespace zelk::routers::stream {

http::Response playlist_response(std::string text, http::HeaderList headers) {
  return http::raw_response(std::move(text), 200, std::move(headers), kPlaylistMediaType);
}

asio::awaitable<std::string> rewrite_playlist(std::string_view body, const zelk::hls::Rewrite& changes) {
  // Some tens of microseconds for a thousand segments: only longer playlists leave the loop.
  constexpr std::size_t kLoopLimit = 128 * 1024;
  if (body.size() <= kLoopLimit) co_return zelk::hls::rewrite(body, changes);
  co_return co_await http::on_compute_pool([&] { return zelk::hls::rewrite(body, changes); });
}

}  // namespace zelk::routers::stream
