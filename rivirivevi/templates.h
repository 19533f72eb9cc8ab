// The two HTML page templates built into the program: "dir" (the file server's
// directory listing) and "pw" (the password gate's page). They are compiled once at
// start, before any argument is looked at.
#pragma once

#include <string_view>

#include "platform/http/htmltemplate.h"
#include "platform/base/error.h"
#include "rivirivevi/fileserver.h"

namespace rivirivevi {

inline constexpr std::string_view kDirTemplateName = "dir";
inline constexpr std::string_view kPasswordTemplateName = "pw";

// The fixed page texts. "dir" takes Path, ShowParent and Entries (Name, Href, IsDir,
// Size, Mod); "pw" takes Action, Next and Error.
std::string_view dirTemplateText();
std::string_view passwordTemplateText();

// Compiles both templates (once; later calls return the first result). An error names
// the template that failed.
base::Error compilePageTemplates();

// The compiled pages. Compiled on first use when compilePageTemplates has not run yet; a
// page that failed to compile renders nothing but an error.
const http::Template& dirTemplate();
const http::Template& passwordTemplate();

// The pages themselves: the listing of a folder, and the password page whose form posts
// to action.
std::string renderDirPage(const dirListData& data);
std::string renderPasswordPage(std::string_view action, std::string_view next, std::string_view errorText);

}  // namespace rivirivevi
