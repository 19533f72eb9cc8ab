// Errors of the multiplexer. Compare with net::Is; the time-outs also answer
// net::IsTimeout.
#pragma once

#include "platform/net/error.h"

namespace mux {

const net::Error& ErrSessionShutdown();   // "session shutdown": the session has ended
const net::Error& ErrStreamReset();       // "stream reset": aborted by either side
const net::Error& ErrStreamClosed();      // "stream closed": write after the local half-close
const net::Error& ErrRemoteGoAway();      // "remote end is not accepting streams"
const net::Error& ErrStreamsExhausted();  // "streams exhausted": no stream id left
const net::Error& ErrProtocol();          // "protocol error": wrapped with the detail
const net::Error& ErrKeepAliveTimeout();  // "keep-alive timeout" (a time-out)
const net::Error& ErrOpenTimeout();       // "stream open timeout" (a time-out)

}  // namespace mux
