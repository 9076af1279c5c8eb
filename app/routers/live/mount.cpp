#include "app/routers/live/live.h"

namespace zelk::routers::live {

void mount_live(http::Router& router, const Context& context) {
  box_channel_list::register_routes(router, "", context);
  session_renewal::register_routes(router, "/session_renewal", context);
  categories::register_routes(router, "/categories", context);
  category_channels::register_routes(router, "", context);
  category_tree::register_routes(router, "/category_tree", context);
  guide::register_routes(router, "/guide", context);
  guide_export::register_routes(router, "/guide_export", context);
  edge::register_routes(router, "/edge", context);
}

}  // namespace zelk::routers::live
