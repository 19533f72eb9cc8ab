// Errors of the multiplexer. Compare with base::Is; the time-outs also answer
// base::IsTimeout.
#pragma once

#include "platform/base/error.h"

namespace mux {

const base::Error& ErrSessionShutdown();   // "session shutdown": the session has ended
const base::Error& ErrStreamReset();       // "stream reset": aborted by either side
const base::Error& ErrStreamClosed();      // "stream closed": write after the local half-close
const base::Error& ErrRemoteGoAway();      // "remote end is not accepting streams"
const base::Error& ErrStreamsExhausted();  // "streams exhausted": no stream id left
const base::Error& ErrProtocol();          // "protocol error": wrapped with the detail
const base::Error& ErrKeepAliveTimeout();  // "keep-alive timeout" (a time-out)
const base::Error& ErrOpenTimeout();       // "stream open timeout" (a time-out)

}  // namespace mux
