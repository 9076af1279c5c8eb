#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/routers/live/live.h"

namespace zelk::routers::live::category_tree {
namespace {

// The last stored tree this loop answered and the answer it gave: the tree changes rarely, so a
// stored text byte-identical to the last one is answered again without reading it anew.
struct LastAnswer {
  std::string stored;
  http::Response response;
};

asio::awaitable<http::Response> get_category_tree(const Context& context, http::Request&) {
  std::optional<std::string> stored;
  json::value tree;
  thread_local std::optional<LastAnswer> last;
  try {
    stored = co_await context.broker.GBROKER->get("category_tree");
    if (!stored) throw std::runtime_error("category tree not found");
    if (last && last->stored == *stored) co_return last->response;
    tree = json::parse(*stored);
  } catch (const std::exception& error) {
    // Every failure is answered as null; the printed line is its only trace.
    context.print_line(std::string("Exception detected: ") + error.what());
    co_return http::json_response(nullptr);
  }
  // Encoded outside the guard: a value the writer refuses is the framework's failure.
  http::Response response = http::json_response(tree);
  last = LastAnswer{std::move(*stored), response};
  co_return response;
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "",
             [context](http::Request& request) { return get_category_tree(context, request); });
}

}  // namespace zelk::routers::live::category_tree
