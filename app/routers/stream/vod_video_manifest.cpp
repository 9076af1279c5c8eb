// VOD master and media playlists from the VOD engine, with the id and token on every URI a client
// fetches next and the keys pointed at this node.
#include "app/routers/stream/stream.h"

#include <optional>
#include <string>

#include "app/hls/playlist.h"
#include "app/routers/stream/build_response.h"
#include "app/routers/stream/engine_client.h"
#include "app/routers/stream/engine_path.h"
#include "app/routers/stream/host_helpers.h"
#include "app/routers/edge_config.h"
#include "app/text/text.h"

namespace zelk::routers::stream::vod_video_manifest {

namespace {

// The key route sits under this prefix beside this one.
constexpr std::string_view kKeyPathPrefix = "/media/v/";

asio::awaitable<http::Response> get(const StreamContext& context, http::Request& request) {
  http::Params params(request);
  const std::string id = params.path("id");
  const std::string slot = params.path("slot");
  const std::string file = params.path("file");
  params.check();

  http::HeaderList headers = fixed_response_headers();
  const std::string host = engine_host(context.settings, "vod");
  const std::string token(request.query("t").value_or(""));
  const bool master = slot == "a";

  // Fetch the playlist; dot values are not fetched.
  if (is_dot_segment(id) || is_dot_segment(slot) || is_dot_segment(file)) co_return build_response(nullptr, 404);
  const std::string path = "/vod/" + text::percent_encode(id) + "/" + text::percent_encode(slot) + "/" +
                           text::percent_encode(file);
  zelk::stream::EngineReply reply = co_await context.engine.get(engine_url(host, context.settings.engine_vod_port, path));
  if (reply.status != 200) co_return build_response(nullptr, 404);

  zelk::hls::Playlist playlist = zelk::hls::Playlist::parse(std::move(reply.body));
  const std::string tail = "?vod=" + text::percent_encode(id) + "&t=" + text::percent_encode(token);
  if (master) {
    // Master: renditions that have a URI, then variant streams.
    playlist.append_to_rendition_uris(tail);
    playlist.append_to_variant_uris(tail);
  } else {
    // Media: every key at this node's key route, then the segments. The Host header names this
    // node only when it is a plain host[:port]; otherwise the edge configuration does.
    const std::optional<std::string_view> host_header = request.header("host");
    const bool usable_host = host_header && !host_header->empty() && is_valid_host_header(*host_header);
    for (std::size_t key = 0; key < playlist.key_count(); ++key) {
      if (playlist.key_method(key) == "NONE") continue;  // segments without encryption
      const std::string key_host = usable_host ? std::string(*host_header) : first_edge_host(context.settings.edge_yml());
      playlist.set_key_uri(key, std::string(request.scheme()) + "://" + key_host + std::string(kKeyPathPrefix) +
                                    text::percent_encode(id) + "/enc.key" + tail);
    }
    playlist.append_to_segment_uris(tail);
  }
  co_return playlist_response(playlist.serialize(), std::move(headers));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "/v/{id}/{slot}/{file}",
             [&context](http::Request& request) { return get(context, request); });
}

}  // namespace zelk::routers::stream::vod_video_manifest
