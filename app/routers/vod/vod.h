// The router modules of this family; each registers its route under the prefix it is given.
#pragma once

#include <string_view>

#include "app/http/http.h"
#include "app/routers/context.h"

namespace zelk::routers::vod {

// Mounts every module of the family under its prefix of the API's mount table.
void mount_vod(http::Router& router, const Context& context);

// The media type of every answer of the family's build_response.
inline constexpr std::string_view kVodMediaType = "application/json; charset=utf-8";

}  // namespace zelk::routers::vod

// GET "/search/{search_for}": ranked search of the catalogue by a free-text term.
namespace zelk::routers::vod::catalog_search {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET "/list/{email}/{profile_number}": a profile's list as stored.
namespace zelk::routers::vod::vod_watch_list {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET "/categories/{email}/{profile_number}": a profile's VOD categories, "watching" filled.
namespace zelk::routers::vod::vod_category_list {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET "/metadata/{email}/{profile_number}/{vod_id}": a title's metadata with resume positions.
namespace zelk::routers::vod::vod_profile_metadata {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET on the prefix itself: the Roku feed with the node's host name.
namespace zelk::routers::vod::roku_catalog {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}
