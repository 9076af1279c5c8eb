// The answers of the stream routes: the standard JSON builder with the fixed response header set,
// and the playlist answer.
#pragma once

#include <string>
#include <string_view>

#include "app/hls/playlist.h"
#include "app/http/http.h"
#include "app/routers/build_response.h"
#include "app/routers/context.h"

namespace zelk::routers::stream {

inline constexpr std::string_view kPlaylistMediaType = "application/vnd.apple.mpegurl";

// build_response(body = null, status = 200) of the stream routes.
inline constexpr JsonResponseBuilder build_response("application/json; charset=utf-8");

// A rewritten playlist: 200, "application/vnd.apple.mpegurl", the headers given.
http::Response playlist_response(std::string text, http::HeaderList headers);

// hls::rewrite of the engine's body; a large playlist is rewritten on the compute pool.
asio::awaitable<std::string> rewrite_playlist(std::string_view body, const zelk::hls::Rewrite& changes);

}  // namespace zelk::routers::stream
