// Live playlists by channel and file in the query, from the live engine.
#include "app/routers/stream/stream.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/hls/playlist.h"
#include "app/routers/stream/build_response.h"
#include "app/routers/stream/engine_client.h"
#include "app/routers/stream/engine_path.h"
#include "app/text/text.h"

namespace zelk::routers::stream::hls {

namespace {

// The engine host: a caller's `origin` only when it is one of the permitted hosts, as listed.
std::string choose_host(const core::Settings& settings, const std::optional<std::string>& origin) {
  if (origin && !origin->empty()) {
    const auto& permitted = settings.live_engine_hosts;
    if (std::find(permitted.begin(), permitted.end(), *origin) != permitted.end()) return *origin;
  }
  return engine_host(settings, "origin");
}

asio::awaitable<http::Response> get(const StreamContext& context, http::Request& request) {
  http::Params params(request);
  const std::string chid = params.query("chid");
  const std::string file = params.query("file");
  const std::optional<std::string> t = params.query_opt("t");
  const std::optional<std::string> origin = params.query_opt("origin");
  params.header_opt("content-type");  // declared; the answer does not depend on it
  params.check();

  http::HeaderList headers = fixed_response_headers();
  const std::string host = choose_host(context.settings, origin);

  // Fetch the playlist; a dot value would leave /channels/ and is not fetched.
  if (is_dot_segment(chid) || is_dot_segment(file)) throw http::HttpError(404);
  const std::string path = "/channels/" + text::percent_encode(chid) + "/" + text::percent_encode(file);
  zelk::stream::EngineReply reply = co_await context.engine.get(engine_url(host, context.settings.engine_live_port, path));
  if (reply.status != 200) throw http::HttpError(404);

  // Append the channel, and the token when there is one, to every stream and segment URI.
  std::string tail = "?ch=" + text::percent_encode(chid);
  if (t && !t->empty()) tail += "&t=" + text::percent_encode(*t);
  co_return playlist_response(co_await rewrite_playlist(reply.body, {.variant_tail = tail, .segment_tail = tail}),
                           std::move(headers));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "", [&context](http::Request& request) { return get(context, request); });
}

}  // namespace zelk::routers::stream::hls
