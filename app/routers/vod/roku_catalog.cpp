#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>

#include "app/routers/vod/documents.h"
#include "app/routers/edge_config.h"
#include "app/routers/vod/roku_feed.h"
#include "app/routers/vod/vod.h"
#include "app/text/text.h"

namespace zelk::routers::vod::roku_catalog {
namespace {

constexpr std::string_view kFailureMessage = "Erro ao buscar lista de vods da roku-catalog.";

// The stored feed with the node's host name in place of every placeholder.
std::string replace_placeholder_to_domain(const Context& context, std::string_view domain) {
  const std::optional<std::string> feed = context.broker.VBROKER->get("roku-catalog");
  if (!feed) throw WrongType("'NoneType' object has no attribute 'replace'");
  return replace_placeholder(*feed, domain);
}

http::Response get(const Context& context, http::Request&) {
  try {
    const std::string domain = first_edge_host(context.settings.edge_yml());
    const json::value feed = json::parse(replace_placeholder_to_domain(context, domain));
    return http::json_response(feed);
  } catch (const std::exception& failure) {
    spdlog::error(kFailureMessage);
    spdlog::error(text::escape_for_log(failure.what()));
  }
  // The framework's HTTP error form, with an object as its detail.
  return http::json_response(json::object{{"detail", json::object{{"message", kFailureMessage}}}}, 404);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "", [context](http::Request& request) { return get(context, request); });
}

}  // namespace zelk::routers::vod::roku_catalog
