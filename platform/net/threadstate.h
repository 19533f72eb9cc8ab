// The crypto library keeps state per thread (its error queue, per-thread caches). It is
// freed by a clean-up that runs as the thread exits, unless released earlier.
#pragma once

namespace net {

// Frees this thread's crypto library state now; the thread may still use the library
// afterwards (the state is then made again). Tasks call it as they end, so their
// clean-up never runs after their starter was told they are done.
void ReleaseThreadState();

}  // namespace net
