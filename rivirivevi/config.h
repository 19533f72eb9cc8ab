// The configuration file ~/.velmor/config.json, which holds the API key that
// "velmor auth login" saved, and the resolution of the key a tunnel run uses.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/os/timefmt.h"

namespace rivirivevi {

struct velmorAuthConfig {
  std::string APIKey;     // "api_key"
  std::string PortalURL;  // "portal_url": written, never read back
  os::WallTime CreatedAt{};  // "created_at": RFC 3339 with fraction and offset
};

base::Result<std::string> velmorConfigPath();
// Fails with the read error unchanged (a missing file included) or "parse PATH: ...".
base::Result<velmorAuthConfig> loadVelmorAuthConfig();
// Replaces the file whole: a fresh 0600 temporary file renamed over it, in a 0700 folder.
base::Result<std::string> saveVelmorAuthConfig(const velmorAuthConfig& cfg);
// The file's text: the three keys in order, indented with two blanks, no final line end.
std::string encodeVelmorAuthConfig(const velmorAuthConfig& cfg);
base::Result<velmorAuthConfig> decodeVelmorAuthConfig(std::string_view text);

// The flag's value, else $VELMOR_API_KEY, else the file's key; empty when none. A missing
// or broken file is not an error here.
std::string resolveAPIKey(std::string_view flagValue);

}  // namespace rivirivevi
