#include "rivirivevi/certs.h"

namespace rivirivevi {

std::string concurrentLimitError::Message() const {
  std::string m = detail.empty()
                      ? "connection limit reached: your account is already running the maximum number of "
                        "concurrent tunnels allowed by your current plan"
                      : detail;
  if (!portalURL.empty()) m += "\nManage your plan or raise the limit at: " + portalURL;
  return m;
}

}  // namespace rivirivevi
