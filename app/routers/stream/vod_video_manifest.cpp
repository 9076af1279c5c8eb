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

  const std::string tail = "?vod=" + text::percent_encode(id) + "&t=" + text::percent_encode(token);
  zelk::hls::Rewrite changes;
  if (master) {
    // Master: renditions that have a URI, and variant streams.
    changes.rendition_tail = tail;
    changes.variant_tail = tail;
  } else {
    // Media: every key at this node's key route, and the segments. The Host header names this
    // node only when it is a plain host[:port]; otherwise the edge configuration does, read for
    // each key.
    const std::optional<std::string_view> host_header = request.header("host");
    const bool usable_host = host_header && !host_header->empty() && is_valid_host_header(*host_header);
    changes.key_uri = [&context, &request, &id, &tail, host_header, usable_host](
                          std::string_view method) -> std::optional<std::string> {
      if (method == "NONE") return std::nullopt;  // segments without encryption
      const std::string key_host = usable_host ? std::string(*host_header) : first_edge_host(context.settings.edge_yml());
      return std::string(request.scheme()) + "://" + key_host + std::string(kKeyPathPrefix) + text::percent_encode(id) +
             "/enc.key" + tail;
    };
    changes.segment_tail = tail;
  }
  co_return playlist_response(co_await rewrite_playlist(reply.body, changes), std::move(headers));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "/v/{id}/{slot}/{file}",
             [&context](http::Request& request) { return get(context, request); });
}

}  // namespace zelk::routers::stream::vod_video_manifest
