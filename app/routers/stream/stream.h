// The router modules of this family; each registers its route under the prefix it is given.
#pragma once

#include <string_view>

#include "app/http/http.h"
#include "app/routers/context.h"

namespace zelk::routers::stream {

// Mounts every module of the family under its prefix of the API's mount table.
void mount_stream(http::Router& router, const StreamContext& context);

// Live playlists by query: GET <prefix>?chid=&file=[&t=][&origin=].
namespace hls {
void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context);
}

// Live playlists by path: GET <prefix>/f/{chid}/{slot}/{file}[?t=].
namespace slot_manifest {
void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context);
}

// VOD master and media playlists: GET <prefix>/v/{id}/{slot}/{file}[?t=].
namespace vod_video_manifest {
void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context);
}

// VOD audio playlists: GET <prefix>/v/{id}/audio/{audio_id}/{file}[?t=].
namespace vod_audio_manifest {
void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context);
}

// VOD keys: GET <prefix>/v/{id}/enc.key.
namespace vod_cipher_key {
void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context);
}

// VOD subtitle files: GET <prefix>/v/{id}/{srt}.
namespace vod_subtitle_proxy {
void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context);
}

}  // namespace zelk::routers::stream
