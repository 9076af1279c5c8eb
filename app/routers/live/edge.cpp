#include <string_view>

#include "app/routers/live/live.h"

namespace zelk::routers::live::edge {
namespace {

constexpr std::string_view kEdgeProtocol = "zelk-edge-v1";

// Retrieve True.
asio::awaitable<http::Response> read_edge(http::Request&) {
  json::object body;
  body.emplace("protocol", kEdgeProtocol);
  co_return http::json_response(body);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context&) {
  router.add("GET", prefix, "/", read_edge);
}

}  // namespace zelk::routers::live::edge
