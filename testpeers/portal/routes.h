// The portal's routes, one file per area; each adds its routes to the router.
#pragma once

#include "testpeers/portal/router.h"
#include "testpeers/portal/state.h"

namespace testportal {

// POST /api/v1/client-cert
void addClientCertRoutes(Router& router, PortalState& state);
// GET /oauth/authorize, POST /oauth/token
void addOAuthRoutes(Router& router, PortalState& state);
// The REST API under /v1/ (routes_v1.cpp lists it).
void addV1Routes(Router& router, PortalState& state);
// GET /__test/requests: what the portal recorded (never recorded itself); POST and
// DELETE /__test/routes: add a route switch, clear them all.
void addTestRoutes(Router& router, PortalState& state);

// The key of "Authorization: Bearer KEY" (scheme in any case), or empty.
std::string BearerKey(const http::Request& r);

// Requests under this prefix are the tests' own and are not recorded.
inline constexpr std::string_view kTestPathPrefix = "/__test/";

}  // namespace testportal
