// The answers of the stream routes: the JSON builder with the fixed response header set, and the
// playlist answer.
#pragma once

#include <string>
#include <string_view>

#include "app/http/http.h"
#include "app/json/json.h"

namespace zelk::routers::stream {

inline constexpr std::string_view kPlaylistMediaType = "application/vnd.apple.mpegurl";

// A fresh copy of the fixed response header set, in the order it is sent.
http::HeaderList fixed_headers();

// build_response: `body` as compact JSON (none is null) with the fixed header set.
http::Response build_response(const json::value& body = nullptr, unsigned status = 200,
                              std::string_view media_type = "application/json; charset=utf-8");

// A rewritten playlist: 200, "application/vnd.apple.mpegurl", the headers given.
http::Response playlist_response(std::string text, http::HeaderList headers);

}  // namespace zelk::routers::stream
