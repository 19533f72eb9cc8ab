// Name resolution through the system resolver.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace os {

// The addresses of host as text ("192.0.2.1", "2001:db8::1"), each once, in the
// resolver's order. An IP address comes back as itself. Errors read "lookup HOST: ...".
base::Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace os
