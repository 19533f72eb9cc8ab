// The process environment and the user's home folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace os {

// The variable's value, or none when it is not set (an empty value is set).
std::optional<std::string> LookupEnv(std::string_view name);
// The variable's value, or empty when it is not set.
std::string Getenv(std::string_view name);
// $HOME, else the home folder of the user's account entry.
base::Result<std::string> UserHomeDir();

}  // namespace os
