// Signing in from the command line: "auth login" through the browser (OAuth authorization
// code with PKCE and a loopback redirect), or "auth login --with-key" with a pasted API
// key; both save the key in the configuration file.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/net/conn.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace rivirivevi {

inline constexpr std::string_view kOAuthClientID = "velmor-cli";
inline constexpr std::string_view kOAuthScope = "cli";
inline constexpr std::chrono::seconds kBrowserAuthTimeout{300};

base::Error runAuthLogin(const std::string& portalURL);
// prompt: ask for the key first (standard input is a terminal), with echo off meanwhile.
base::Error runAuthLoginWithKey(const std::string& portalURL, base::Reader& in, bool prompt);
// Whether standard input is a terminal (a character device); false when it cannot be told.
bool stdinIsTerminal();

// What runAuthLogin and runAuthLoginWithKey use from their surroundings; tests replace it.
struct authEnv {
  base::Writer* out = nullptr;                          // null: standard output
  std::function<void(const std::string& url)> browse;  // null: openBrowser
  std::chrono::milliseconds wait = kBrowserAuthTimeout;  // for the browser's callback
  int terminalFD = 0;                                   // the terminal whose echo goes off
};
base::Error runAuthLogin(const std::string& portalURL, const authEnv& env);
base::Error runAuthLoginWithKey(const std::string& portalURL, base::Reader& in, bool prompt, const authEnv& env);

struct pkcePair {
  std::string verifier;   // 43 characters of unpadded URL-safe Base64
  std::string challenge;  // the verifier's SHA-256, encoded the same way
};
base::Result<pkcePair> generatePKCE();
// n random bytes in unpadded URL-safe Base64.
base::Result<std::string> randomURLSafeToken(size_t n);

// The portal's authorize page with the seven query keys in alphabetical order.
std::string buildOAuthAuthorizeURL(const std::string& portalURL, const std::string& redirectURI,
                                   const std::string& state, const std::string& challenge);
// Trades the authorization code for the user's API key at the portal's token endpoint.
base::Result<std::string> exchangeOAuthCodeForAPIKey(const std::string& portalURL, const std::string& redirectURI,
                                                    const std::string& code, const std::string& verifier);
// Hands url to the system's browser without waiting; a failure is only a diagnostic,
// since the address is already on the screen.
void openBrowser(const std::string& url);

}  // namespace rivirivevi
