#include <optional>
#include <string>
#include <string_view>

#include "app/routers/build_response.h"
#include "app/routers/live/live.h"

namespace zelk::routers::live::categories {
namespace {

// The stored text is already JSON: sent unchanged, labelled by the one Content-type entry in front
// of the fixed header set.
http::Response build_response(std::string body, unsigned status_code = 200) {
  http::HeaderList headers{{"Content-type", "application/json"}};
  for (auto& header : fixed_response_headers()) headers.push_back(std::move(header));
  return http::raw_response(std::move(body), status_code, std::move(headers));
}

asio::awaitable<http::Response> get_categories(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string t = params.query("t");
  const std::optional<std::string> x_internal_app_type = params.header_opt("X-Internal-App-Type");
  params.check();

  // Premium callers share one document; any other caller has one per access token.
  const bool premium = context.rules.is_premium(
      t, x_internal_app_type ? std::optional<std::string_view>(*x_internal_app_type) : std::nullopt);
  const std::string categories_key =
      premium ? std::string("user_category_tree_premium") : "user_category_tree:" + t;

  std::optional<std::string> data = co_await context.broker.SBROKER->get(categories_key);
  if (!data || data->empty()) throw http::HttpError(404, "User category tree not found");
  co_return build_response(std::move(*data));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "",
             [context](http::Request& request) { return get_categories(context, request); });
}

}  // namespace zelk::routers::live::categories
