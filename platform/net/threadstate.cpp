/*
 * Frees the calling thread's OpenSSL state, leaving other threads' state alone.
 */
#include "platform/net/threadstate.h"

#include "platform/net/ossl.h"

namespace net {

void ReleaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace net
