/*
 * Serves one title's stored document as JSON, after adding the playlist path and the profile's
 * resume positions. The handler collects the request parameters, decodes the document under
 * "vod:<vod_id>" and lets amend_vod_document change it in place. A failure in any of the store,
 * decoding or amending steps is logged and answered with 404.
 */
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>

#include "app/routers/build_response.h"
#include "app/routers/vod/documents.h"
#include "app/routers/vod/vod.h"
#include "app/routers/vod/vod_document.h"
#include "app/text/text.h"

namespace zelk::routers::vod::vod_profile_metadata {
namespace {

constexpr JsonResponseBuilder build_response(kVodMediaType);

asio::awaitable<http::Response> get_vod(const Context& context, http::Request& request) {
  http::Params params(request);
  const std::string email = params.path("email");
  const std::string profile_number = params.path_int("profile_number");
  const std::string vod_id = params.path("vod_id");
  const std::optional<std::string> domain = params.header_opt("domain");
  params.check();

  try {
    json::value document = decode_stored(co_await context.broker.VBROKER->get("vod:" + vod_id));
    // The watching list is read for the title once, or anew for every episode of a series.
    const std::string watching_key =
        "profile:" + domain.value_or("None") + ":" + email + ":" + profile_number + ":watching";
    // The lambda refers to watching_key in this coroutine's frame, which is alive for as long as
    // the awaited call can use it.
    co_await amend_vod_document(document, vod_id, [&] { return context.broker.VBROKER->get(watching_key); });
    co_return build_response(document);
  } catch (const std::exception& failure) {
    spdlog::warn(text::escape_for_log(failure.what()));
  }
  // Reached after a caught failure; it stands outside the try so that the handler above cannot
  // swallow it.
  throw http::HttpError(404);
}

}  // namespace

void register_routes(http::Router& router, std::string_view prefix, const Context& context) {
  router.add("GET", prefix, "/metadata/{email}/{profile_number}/{vod_id}",
             [context](http::Request& request) { return get_vod(context, request); });
}

}  // namespace zelk::routers::vod::vod_profile_metadata
