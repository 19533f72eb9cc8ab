// Small text helpers that several layers need.
#pragma once

#include <string>
#include <string_view>

namespace encoding {

// s without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// s without trailing slashes: how a base address is joined with a path.
std::string_view TrimTrailingSlashes(std::string_view s);

}  // namespace encoding
