// The tests' window into the portal.
#include "testpeers/portal/routes.h"

namespace testportal {

void addTestRoutes(Router& router, PortalState& state) {
  router.Handle("GET", "/__test/requests", [&state](Call& c) {
    std::string out = "[";
    // The size test finds the first record, which takes no comma: no records give "[]" and two
    // give "[{...},{...}]".
    for (const auto& rec : state.recorder.All()) out += (out.size() > 1 ? "," : "") + rec.JSON();
    out += "]";
    c.JSON(200, out);
  });
  router.Handle("POST", "/__test/routes", [&state](Call& c) {
    // A body that does not parse is answered with 400 before the switch list is touched.
    auto [s, err] = ParseSwitch(c.body);
    if (err) return c.Error(400, err.Message());
    state.switches.Add(std::move(s));
    c.w.WriteHeader(204);
  });
  router.Handle("DELETE", "/__test/routes", [&state](Call& c) {
    state.switches.Clear();
    c.w.WriteHeader(204);
  });
}

}  // namespace testportal
