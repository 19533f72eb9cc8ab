// What a fatal failure tells the user and the supervising application: a code, a message,
// a hint and the exit status, decided by the failure's identity and type.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace rivirivevi {

struct fatalReport {
  std::string code, message, hint;
  int status = 1;
};
bool isAuthError(const base::Error& err);
bool isUnreachableError(const base::Error& err);
// What the user is told about err: "endpoint_limit" 11, "auth_failed" 12,
// "conduit_unreachable" 13, else "internal" 1 with the error's first line.
fatalReport classifyFatal(const base::Error& err);
// The short "reason" of a failed reconnection attempt.
std::string reconnectFailureReason(const base::Error& err);

}  // namespace rivirivevi
