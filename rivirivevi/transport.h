// The transport ladder: the rungs a connection tries, cheapest first, and the errors that
// decide whether the next rung is worth trying.
#pragma once

#include <array>
#include <string_view>

#include "platform/net/error.h"

namespace rivirivevi {

// Rung names in ladder order; --transport names one of them.
inline constexpr std::array<std::string_view, 4> rungNames = {"upgrade", "h2", "sse", "meek"};

// "transport refused by network; try a lower rung": wrapped by a rung when something in
// between, not the conduit, refused its transport.
const net::Error& errTransportRefused();
// "hostname already in use by another client": a registration answered with 409.
const net::Error& errHostnameInUse();

// Checks a --transport value: empty (the whole ladder) or one rung's name. Otherwise
// "unknown transport %q (want one of: %s)".
net::Error checkTransportName(std::string_view transport);

}  // namespace rivirivevi
