// The crypto library keeps state per thread (its error queue, per-thread caches). It is
// freed by a clean-up that runs as the thread exits, unless released earlier.
#pragma once

namespace net {

// Frees this thread's crypto library state now; the thread may still use the library
// afterwards (the state is then made again). Every task runs it as it ends (registered
// with os::AtTaskEnd), so its clean-up never runs after the starter was told it is done.
void ReleaseThreadState();

}  // namespace net
