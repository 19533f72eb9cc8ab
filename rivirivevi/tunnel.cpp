#include "rivirivevi/tunnel.h"

#include "rivirivevi/ui.h"

namespace rivirivevi {

int runTunnel(const cliValues&) {
  display().fatal("internal", "tunnel start-up is not available yet", "", 1);
}

}  // namespace rivirivevi
