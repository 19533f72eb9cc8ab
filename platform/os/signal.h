// Process signal dispositions.
#pragma once

namespace os {

// Writes to a closed socket or pipe then fail with EPIPE instead of killing the process.
void IgnoreBrokenPipe();

}  // namespace os
