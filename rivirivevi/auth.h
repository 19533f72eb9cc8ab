// Signing in from the command line: "auth login" through the browser, or
// "auth login --with-key" with a pasted API key; both save the key in the configuration
// file.
#pragma once

#include <string>

#include "platform/net/conn.h"
#include "platform/net/error.h"

namespace rivirivevi {

net::Error runAuthLogin(const std::string& portalURL);
// prompt: ask for the key first (standard input is a terminal).
net::Error runAuthLoginWithKey(const std::string& portalURL, net::Reader& in, bool prompt);
// Whether standard input is a terminal (a character device); false when it cannot be told.
bool stdinIsTerminal();

}  // namespace rivirivevi
