#include "app/routers/mount.h"

#include "app/routers/live/live.h"
#include "app/routers/stream/stream.h"
#include "app/routers/vod/vod.h"

namespace zelk::routers {

void mount_all(http::Router& router, const Context& context, const StreamContext& stream_context) {
  live::mount_live(router, context);
  stream::mount_stream(router, stream_context);
  vod::mount_vod(router, context);
}

}  // namespace zelk::routers
