// The tests' window into the portal.
#include "testpeers/portal/routes.h"

namespace testportal {

void addTestRoutes(Router& router, PortalState& state) {
  router.Handle("GET", "/__test/requests", [&state](Call& c) {
    std::string out = "[";
    for (const auto& rec : state.recorder.All()) out += (out.size() > 1 ? "," : "") + rec.JSON();
    out += "]";
    c.JSON(200, out);
  });
}

}  // namespace testportal
