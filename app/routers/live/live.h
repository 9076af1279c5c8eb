// The router modules of this family; each registers its route under the prefix it is given.
#pragma once

#include <string_view>

#include "app/http/http.h"
#include "app/routers/context.h"

namespace zelk::routers::live {

// Mounts every module of the family under its prefix of the API's mount table.
void mount_live(http::Router& router, const Context& context);

// GET <prefix>/boxChannelList: a box's authorisation document with two hours of programmes.
namespace box_channel_list {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// POST <prefix>: the renewal document of a refresh token, within the renewal limit.
namespace session_renewal {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET <prefix>: the caller's channel categories.
namespace categories {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET <prefix>/channels_by_category/{category_id}: the stored channel list of one category.
namespace category_channels {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET <prefix>: the category tree.
namespace category_tree {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET <prefix>: one channel's programme list, whole, by window, from a start, or now and next.
namespace guide {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET <prefix>: the XML programme guide.
namespace guide_export {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

// GET <prefix>/: the edge protocol tag.
namespace edge {
void register_routes(http::Router& router, std::string_view prefix, const Context& context);
}

}  // namespace zelk::routers::live
