#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "app/routers/build_response.h"
#include "app/routers/live/live.h"
#include "app/text/text.h"

namespace zelk::routers::live::category_channels {
namespace {

asio::awaitable<http::Response> get_channels_by_category(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string category_id = params.path("category_id");
  params.check();

  spdlog::warn("category_id");
  spdlog::warn("{}", text::escape_for_log(category_id));

  // Only a missing key is missing: an empty stored list is answered as it is.
  std::optional<std::string> channels_data =
      co_await context.broker.GBROKER->get("channels_by_category:" + category_id);
  if (!channels_data) {
    throw http::HttpError(404, "Channels not found for the specified category_id");
  }
  co_return cache_response(std::move(*channels_data));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "/channels_by_category/{category_id}",
             [context](http::Request& request) { return get_channels_by_category(context, request); });
}

}  // namespace zelk::routers::live::category_channels
