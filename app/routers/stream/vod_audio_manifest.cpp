// VOD audio rendition playlists from the VOD engine, with the id and token on stream and segment URIs.
#include "app/routers/stream/stream.h"

#include <optional>
#include <string>

#include "app/hls/playlist.h"
#include "app/routers/stream/build_response.h"
#include "app/routers/stream/engine_client.h"
#include "app/routers/stream/engine_path.h"
#include "app/text/text.h"

namespace zelk::routers::stream::vod_audio_manifest {

namespace {

asio::awaitable<http::Response> get_data(const StreamContext& context, http::Request& request) {
  http::Params params(request);
  const std::string id = params.path("id");
  const std::string audio_id = params.path("audio_id");
  const std::string file = params.path("file");
  const std::optional<std::string> t = params.query_opt("t");
  params.check();

  http::HeaderList headers = fixed_response_headers();
  zelk::stream::EngineReply reply;
  // Fetch the playlist: an unreachable engine, a time-out and a status of 400 or above are all
  // answered as not found, and so are dot values, which are not fetched.
  try {
    const std::string host = engine_host(context.settings, "vod");
    if (is_dot_segment(id) || is_dot_segment(audio_id) || is_dot_segment(file)) co_return build_response(nullptr, 404);
    const std::string path = "/vod/" + text::percent_encode(id) + "/audio/" + text::percent_encode(audio_id) +
                             "/" + text::percent_encode(file);
    reply = co_await context.engine.get(engine_url(host, context.settings.engine_vod_port, path));
  } catch (const zelk::stream::EngineError&) {
    co_return build_response(nullptr, 404);
  }
  if (reply.status >= 400) co_return build_response(nullptr, 404);

  // With a token, append the id and the token to every stream and segment URI.
  std::string tail;
  if (t && !t->empty()) tail = "?vod=" + text::percent_encode(id) + "&t=" + text::percent_encode(*t);
  co_return playlist_response(co_await rewrite_playlist(reply.body, {.variant_tail = tail, .segment_tail = tail}),
                           std::move(headers));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "/v/{id}/audio/{audio_id}/{file}",
             [&context](http::Request& request) { return get_data(context, request); });
}

}  // namespace zelk::routers::stream::vod_audio_manifest
