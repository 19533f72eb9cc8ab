// Writing over a file the user named, such as a renewed certificate.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/net/error.h"

namespace os {

// Replaces the content of path with data. An existing file keeps its mode and owner; a
// missing one is created with mode (before the umask). Errors name the path
// ("open PATH: permission denied").
net::Error OverwriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace os
