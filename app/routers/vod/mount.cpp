/*
 * Attaches the VOD route groups to the router, four under the shared prefix "/vod" and the Roku
 * feed under its own, all with one context.
 */
#include "app/routers/vod/vod.h"

namespace zelk::routers::vod {

void mount_vod(http::Router& router, const Context& context) {
  catalog_search::register_routes(router, "/vod", context);
  vod_watch_list::register_routes(router, "/vod", context);
  vod_category_list::register_routes(router, "/vod", context);
  vod_profile_metadata::register_routes(router, "/vod", context);
  roku_catalog::register_routes(router, "/roku_catalog", context);
}

}  // namespace zelk::routers::vod
