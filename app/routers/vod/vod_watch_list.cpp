/*
 * Answers with the text stored for a profile's list, using a single store read. A failing read is
 * logged and still gives a normal response, because the result starts as an empty array and is
 * replaced after a successful read.
 */
#include <exception>
#include <optional>
#include <string>

#include "app/routers/build_response.h"
#include "app/routers/vod/vod.h"
#include "app/text/text.h"

namespace zelk::routers::vod::vod_watch_list {
namespace {

constexpr JsonResponseBuilder build_response(kVodMediaType);

asio::awaitable<http::Response> get_endpoint(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string email = params.path("email");
  const std::string profile_number = params.path_int("profile_number");
  // No "None" fallback is applied to the domain here, unlike the metadata and category handlers,
  // so the key holds the header value as read.
  const std::string domain = params.header("domain");
  params.check();

  // The stored text goes out as one JSON string, never decoded; no list is null, a failing
  // store an empty array.
  json::value list_vods_profile = json::array{};
  try {
    const std::optional<std::string> stored =
        co_await context.broker.VBROKER->get("profile:" + domain + ":" + email + ":" + profile_number + ":list");
    // Presence decides, not content: stored [1] goes out as the string "[1]", and a stored empty
    // text as an empty string.
    list_vods_profile = stored ? json::value(json::string(*stored)) : json::value(nullptr);
  } catch (const std::exception& failure) {
    context.print_line(text::escape_for_log(failure.what()));
  }
  co_return build_response(list_vods_profile);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "/list/{email}/{profile_number}",
             [context](http::Request& request) { return get_endpoint(context, request); });
}

}  // namespace zelk::routers::vod::vod_watch_list
