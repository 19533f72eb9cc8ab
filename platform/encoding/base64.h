#pragma once

#include <string>
#include <string_view>

#include "platform/net/result.h"

namespace encoding {

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view data);
// Strict: rejects bad characters, bad padding and embedded line breaks.
net::Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5), as PKCE uses.
std::string Base64URLEncode(std::string_view data);
net::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace encoding
