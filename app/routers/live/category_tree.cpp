#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/routers/live/live.h"
#include "app/routers/text_memo.h"

namespace zelk::routers::live::category_tree {
namespace {

asio::awaitable<http::Response> get_category_tree(const Context& context, http::Request&) {
  // The answer to the last tree this loop read.
  thread_local TextMemo<http::Response, 1> last_answer;
  std::optional<std::string> stored;
  json::value tree;
  try {
    stored = co_await context.broker.GBROKER->get("category_tree");
    if (!stored) throw std::runtime_error("category tree not found");
    if (const http::Response* answer = last_answer.find(*stored)) co_return *answer;
    tree = json::parse(*stored);
  } catch (const std::exception& error) {
    // Every failure is answered as null; the printed line is its only trace.
    context.print_line(std::string("Exception detected: ") + error.what());
    co_return http::json_response(nullptr);
  }
  // Encoded outside the guard: a value the writer refuses is the framework's failure.
  co_return last_answer.keep(std::move(*stored), http::json_response(tree));
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "",
             [context](http::Request& request) { return get_category_tree(context, request); });
}

}  // namespace zelk::routers::live::category_tree
