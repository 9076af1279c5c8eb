// The API's mount table: every router module under its prefix.
#pragma once

#include "app/http/http.h"
#include "app/routers/context.h"

namespace zelk::routers {

void mount_all(http::Router& router, const Context& context, const StreamContext& stream_context);

}  // namespace zelk::routers
