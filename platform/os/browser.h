// Handing an address to the user's browser through the system's URL opener.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace os {

// The opener tool of this system: "open" on macOS, "xdg-open" elsewhere.
std::string_view BrowserOpener();

// The first executable file named name in an absolute folder of $PATH; empty when there
// is none. Relative and empty entries are skipped, so the working folder never supplies
// a program.
std::string LookPath(std::string_view name);

// Starts the opener with url as its only argument, without a shell and without waiting
// for it (a task of its own reaps it). Only "http" and "https" addresses are handed over,
// so an address can never pass for one of the tool's options. Fails when the opener is
// not on $PATH or cannot be started; the caller has shown the address already.
base::Error OpenBrowser(const std::string& url);

}  // namespace os
