#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "app/http/compute.h"
#include "app/routers/build_response.h"
#include "app/routers/live/live.h"
#include "app/text/html_entities.h"

namespace zelk::routers::live::guide_export {
namespace {

// The raw answer of this module: the body as given, the fixed header set, the media type.
http::Response build_response(std::string body, unsigned status_code = 200,
                              std::string_view media_type = "application/json; charset=utf-8") {
  return http::raw_response(std::move(body), status_code, fixed_response_headers(), media_type);
}

asio::awaitable<http::Response> get_guide_export(const Context& context, http::Request&) {
  const std::optional<std::string> stored = co_await context.broker.GBROKER->get("guide:xml");
  if (!stored || stored->empty()) throw http::HttpError(404);

  // The log shows the document as stored, before its character references are decoded.
  spdlog::warn("guide_export: {}", *stored);
  co_return co_await http::on_compute_pool(
      [&] { return build_response(text::html_unescape(*stored), 200, "application/xml"); });
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "",
             [context](http::Request& request) { return get_guide_export(context, request); });
}

}  // namespace zelk::routers::live::guide_export
