// Client certificates and the conduit's connection-limit refusal.
#pragma once

#include <string>

#include "platform/net/error.h"

namespace rivirivevi {

// The conduit refused the registration because the account runs its plan's maximum of
// concurrent tunnels (HTTP 429). The display recognises it by type.
class concurrentLimitError : public net::ErrorValue {
 public:
  concurrentLimitError(std::string portalURL, std::string detail)
      : portalURL(std::move(portalURL)), detail(std::move(detail)) {}
  std::string Message() const override;

  std::string portalURL;  // the link sent with the refusal; may be empty
  std::string detail;     // the refusal's body text, trimmed; may be empty
};

}  // namespace rivirivevi
