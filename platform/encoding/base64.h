#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace encoding {

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view data);
// Padding is required and every character must be in the alphabet; carriage returns and
// line feeds anywhere are skipped. Failures read "illegal base64 data at input byte N",
// N counting from the start of text.
base::Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5), as PKCE uses.
std::string Base64URLEncode(std::string_view data);
// Rejects padding; carriage returns and line feeds are skipped as above.
base::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace encoding
