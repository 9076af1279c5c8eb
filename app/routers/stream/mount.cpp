/*
 * Hands one router and context to the stream modules; their handlers capture the context by
 * reference, so it must outlive every request the router serves.
 */
#include "app/routers/stream/stream.h"

namespace zelk::routers::stream {

void mount_stream(http::Router& router, const StreamContext& context) {
  hls::register_routes(router, "/hls", context);
  slot_manifest::register_routes(router, "/live", context);
  vod_video_manifest::register_routes(router, "/media", context);
  vod_cipher_key::register_routes(router, "/media", context);
  vod_audio_manifest::register_routes(router, "/media", context);
  vod_subtitle_proxy::register_routes(router, "/subtitle", context);
}

}  // namespace zelk::routers::stream
