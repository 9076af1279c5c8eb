// VOD keys from the VOD engine, passed through byte for byte.
#include "app/routers/stream/stream.h"

#include <string>

#include "app/routers/stream/build_response.h"
#include "app/routers/stream/engine_client.h"
#include "app/routers/stream/engine_path.h"

namespace zelk::routers::stream::vod_cipher_key {

namespace {

asio::awaitable<http::Response> get_data(const StreamContext& context, http::Request& request) {
  http::Params params(request);
  const std::string id = params.path_int("id");
  params.check();

  // Fetch the key by id alone: an unreachable engine, a time-out and a status of 400 or above are
  // all answered as not found.
  zelk::stream::EngineReply reply;
  try {
    const std::string host = engine_host(context.settings, "vod");
    reply = co_await context.engine.get(engine_url(host, context.settings.engine_vod_port, "/vod/" + id + "/enc.key"));
  } catch (const zelk::stream::EngineError&) {
    co_return build_response(nullptr, 404);
  }
  if (reply.status >= 400) co_return build_response(nullptr, 404);
  co_return http::raw_response(std::move(reply.body), 200, fixed_response_headers(), "application/octet-stream");
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const StreamContext& context) {
  router.add("GET", prefix, "/v/{id}/enc.key",
             [&context](http::Request& request) { return get_data(context, request); });
}

}  // namespace zelk::routers::stream::vod_cipher_key
