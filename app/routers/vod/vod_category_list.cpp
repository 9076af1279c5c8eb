#include <exception>
#include <optional>
#include <string>

#include "app/routers/build_response.h"
#include "app/routers/vod/documents.h"
#include "app/routers/vod/vod.h"
#include "app/routers/vod/watching_list.h"
#include "app/text/text.h"

namespace zelk::routers::vod::vod_category_list {
namespace {

constexpr JsonResponseBuilder build_response(kVodMediaType);

asio::awaitable<http::Response> get_data(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string email = params.path("email");
  const std::string profile_number = params.path("profile_number");  // as received: "01" stays "01"
  const std::string t = params.query("t");
  params.check();

  // The token document chooses the subscription or the transactional category list.
  json::value category_list;
  try {
    const json::value token_document = decode_stored(co_await context.broker.SBROKER->get(t));
    const bool svod = json::py_truthy(member(token_document, "svod"));
    category_list = decode_stored(co_await context.broker.VBROKER->get(svod ? "vod-category-list" : "vod-category-list-tvod"));
  } catch (const std::exception& failure) {
    context.print_line(text::escape_for_log(failure.what()));
    co_return build_response(json::array{});
  }

  // Fill the "watching" categories with the profile's watching list, one entry per series; when
  // the list cannot be read or used, leave those categories out.
  try {
    const std::string domain = http::Params(request).header_opt("Domain").value_or("None");
    const std::string key = "profile:" + domain + ":" + email + ":" + profile_number + ":watching";
    const json::array watchinglist = dedupe_watching_list(decode_stored(co_await context.broker.VBROKER->get(key)));
    fill_watching_categories(category_list, watchinglist);
  } catch (const std::exception& failure) {
    context.print_line(text::escape_for_log(failure.what()));
    remove_watching_categories(category_list);
  }
  co_return build_response(category_list);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "/categories/{email}/{profile_number}",
             [context](http::Request& request) { return get_data(context, request); });
}

}  // namespace zelk::routers::vod::vod_category_list
