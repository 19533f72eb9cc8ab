#pragma once

#include <string_view>

namespace rivirivevi {

// The build's version: the first seven hexadecimal digits of the source revision.
std::string_view buildVersion();

}  // namespace rivirivevi
