#include <exception>
#include <optional>
#include <string>

#include "app/broker/shared_get.h"
#include "app/http/compute.h"
#include "app/routers/build_response.h"
#include "app/routers/vod/documents.h"
#include "app/routers/vod/search_ranking.h"
#include "app/routers/vod/term_cleaning.h"
#include "app/routers/vod/vod.h"
#include "app/text/text.h"

namespace zelk::routers::vod::catalog_search {
namespace {

constexpr JsonResponseBuilder build_response(kVodMediaType);

asio::awaitable<http::Response> search(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string search_for = params.path("search_for");
  const std::string t = params.query("t");
  params.check();

  json::object data_return{{"vods", json::array{}}};
  try {
    // A term that cleans to nothing finds nothing, whoever asks.
    const std::string search_term = clean_search_term(search_for);
    if (search_term.empty()) co_return build_response(data_return);

    // The token document chooses the subscription or the transactional catalogue.
    const json::value token_document = decode_stored(co_await context.broker.SBROKER->get(t));
    const bool svod = json::py_truthy(member(token_document, "svod"));
    // Concurrent searches share one read of the catalogue and one copy of it.
    const broker::SharedValue catalogue =
        co_await broker::shared_get(*context.broker.VBROKER, svod ? "sanitized-vods" : "sanitized-tvods");
    if (!*catalogue) throw WrongType("the JSON object must be str, bytes or bytearray, not NoneType");

    // Short terms match the titles only; longer ones go through the ranked patterns. The scan runs
    // off the loop.
    const CatalogueText text(catalogue, &**catalogue);
    data_return["vods"] = co_await http::on_compute_pool([&] {
      return search_term.size() < 4 ? simple_title_search(search_term, text) : advanced_search(search_term, text);
    });
    co_return build_response(data_return);
  } catch (const std::exception& failure) {
    context.print_line(text::escape_for_log(failure.what()));
    co_return build_response(nullptr, 404);
  }
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "/search/{search_for}",
             [context](http::Request& request) { return search(context, request); });
}

}  // namespace zelk::routers::vod::catalog_search
