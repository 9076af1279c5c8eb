// VOD subtitle files from the VOD engine, passed through byte for byte.
#include "app/routers/stream/stream.h"

#include <string>

#include "app/routers/stream/build_response.h"
#include "app/routers/stream/engine_client.h"
#include "app/routers/stream/engine_path.h"
#include "app/text/text.h"

namespace zelk::routers::stream::vod_subtitle_proxy {

namespace {

asio::awaitable<http::Response> get_endpoint(const StreamContext& context, http::Request& request) {
  http::Params params(request);
  const std::string id = params.path_int("id");
  params.check();
  const std::string srt(request.path_param("srt"));

  // Fetch the file; a dot value is not fetched.
  if (is_dot_segment(srt)) throw http::HttpError(404, "Not Found");
  const std::string host = engine_host(context.settings, "vod");
  zelk::stream::EngineReply reply = co_await context.engine.get(
      engine_url(host, context.settings.engine_vod_port, "/vod/" + id + "/" + text::percent_encode(srt)));
  if (reply.status != 200) throw http::HttpError(404, "Not Found");

  // The engine knows the file's type; without one, it goes out as bytes.
  const std::string media_type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type;
  co_return http::raw_response(std::move(reply.body), 200, fixed_response_headers(), media_type);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "/v/{id}/{srt}",
             [&context](http::Request& request) { return get_endpoint(context, request); });
}

}  // namespace zelk::routers::stream::vod_subtitle_proxy
