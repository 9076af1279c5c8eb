#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>

#include "app/http/compute.h"
#include "app/routers/vod/documents.h"
#include "app/routers/edge_config.h"
#include "app/routers/vod/roku_feed.h"
#include "app/routers/vod/vod.h"
#include "app/text/text.h"

namespace zelk::routers::vod::roku_catalog {
namespace {

constexpr std::string_view kFailureMessage = "Erro ao buscar lista de vods da roku-catalog.";

// The stored feed with the node's host name in place of every placeholder.
asio::awaitable<std::string> replace_placeholder_to_domain(const Context& context, std::string_view domain) {
  const std::optional<std::string> feed = co_await context.broker.VBROKER->get("roku-catalog");
  if (!feed) throw WrongType("'NoneType' object has no attribute 'replace'");
  co_return replace_placeholder(*feed, domain);
}

asio::awaitable<http::Response> get(const Context& context, http::Request&) {
  try {
    const std::string domain = first_edge_host(context.settings.edge_yml());
    const std::string text = co_await replace_placeholder_to_domain(context, domain);
    // The feed is large: it is read and written again off the loop.
    co_return co_await http::on_compute_pool([&] { return http::json_response(json::parse(text)); });
  } catch (const std::exception& failure) {
    spdlog::error(kFailureMessage);
    spdlog::error(text::escape_for_log(failure.what()));
  }
  // The framework's HTTP error form, with an object as its detail.
  co_return http::json_response(json::object{{"detail", json::object{{"message", kFailureMessage}}}}, 404);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "", [context](http::Request& request) { return get(context, request); });
}

}  // namespace zelk::routers::vod::roku_catalog
