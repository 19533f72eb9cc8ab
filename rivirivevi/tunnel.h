// The tunnel run after the command line: start-up (local port, client certificate and
// token, target, password gate), then the main loop with reconnection and shutdown.
#pragma once

#include "rivirivevi/args.h"

namespace rivirivevi {

// Runs the tunnel with the values the command line settled; the display exists. Returns
// the exit status of an orderly end; failures end the process through display().fatal.
int runTunnel(const cliValues& v);

}  // namespace rivirivevi
