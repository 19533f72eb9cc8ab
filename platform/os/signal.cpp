/*
 * Sets the SIGPIPE disposition to ignored for the whole process.
 */
#include "platform/os/signal.h"

#include <csignal>

namespace os {

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace os
