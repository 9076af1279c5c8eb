// Live playlists by channel, slot and file in the path, from the live engine's slot port.
#include "app/routers/stream/stream.h"

#include <optional>
#include <string>

#include "app/hls/playlist.h"
#include "app/routers/stream/build_response.h"
#include "app/routers/stream/engine_client.h"
#include "app/routers/stream/engine_path.h"
#include "app/text/text.h"

namespace zelk::routers::stream::slot_manifest {

namespace {

asio::awaitable<http::Response> get(const StreamContext& context, http::Request& request) {
  http::Params params(request);
  const std::string chid = params.path("chid");
  const std::string slot = params.path("slot");
  const std::string file = params.path("file");
  const std::optional<std::string> t = params.query_opt("t");
  params.check();

  http::HeaderList headers = fixed_response_headers();
  const std::string host = engine_host(context.settings, "origin");

  // Fetch the playlist; dot values are not fetched.
  if (is_dot_segment(chid) || is_dot_segment(slot) || is_dot_segment(file)) throw http::HttpError(404);
  const std::string path = "/" + text::percent_encode(chid) + "/" + text::percent_encode(slot) + "/" +
                           text::percent_encode(file);
  zelk::stream::EngineReply reply = co_await context.engine.get(engine_url(host, context.settings.engine_slot_port, path));
  if (reply.status != 200) throw http::HttpError(404);

  // With a token, append the channel and the token to every stream and segment URI.
  std::string tail;
  if (t && !t->empty()) tail = "?ch=" + text::percent_encode(chid) + "&t=" + text::percent_encode(*t);
  co_return playlist_response(co_await rewrite_playlist(reply.body, {.variant_tail = tail, .segment_tail = tail}),
                           std::move(headers));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "/f/{chid}/{slot}/{file}",
             [&context](http::Request& request) { return get(context, request); });
}

}  // namespace zelk::routers::stream::slot_manifest
