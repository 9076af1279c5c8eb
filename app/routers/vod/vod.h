// The router modules of this family; each registers its route under the prefix it is given.
#pragma once

#include <string_view>

#include "app/http/http.h"
#include "app/routers/context.h"

namespace zelk::routers::vod {

// Mounts every module of the family under its prefix of the API's mount table.
void mount_vod(http::Router& router, const Context& context);

}  // namespace zelk::routers::vod
