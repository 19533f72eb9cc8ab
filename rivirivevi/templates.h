// The two HTML page templates built into the program: "dir" (the file server's
// directory listing) and "pw" (the password gate's page). They are compiled once at
// start, before any argument is looked at.
#pragma once

#include <string_view>

#include "platform/net/error.h"

namespace rivirivevi {

inline constexpr std::string_view kDirTemplateName = "dir";
inline constexpr std::string_view kPasswordTemplateName = "pw";

// The page texts; filled in with the file server and the password gate.
inline constexpr std::string_view kDirTemplate = "";
inline constexpr std::string_view kPasswordTemplate = "";

// Compiles both templates; an error names the template that failed.
net::Error compilePageTemplates();

}  // namespace rivirivevi
