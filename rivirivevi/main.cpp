// velmor: shares a local server, a folder or a started command on a public address.
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/os/signal.h"
#include "platform/os/stdio.h"
#include "platform/os/task.h"
#include "rivirivevi/args.h"
#include "rivirivevi/auth.h"
#include "rivirivevi/tunnel.h"
#include "rivirivevi/diag.h"
#include "rivirivevi/ui.h"

using namespace rivirivevi;

namespace {

// Ends the program with what an argument check decided: its texts go to standard output and
// standard error, its status to the system. Being noreturn, it lets main use the values afterwards
// without an else branch.
[[noreturn]] void exitWith(const argsOutcome& o) {
  if (!o.out.empty()) os::Stdout().WriteString(o.out);
  if (!o.err.empty()) os::Stderr().WriteString(o.err);
  os::Exit(o.status);
}

}  // namespace

int main(int argc, char** argv) {
  os::ShareAllocatorArenas();
  os::IgnoreBrokenPipe();
  argsOutcome parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exit) exitWith(parsed);
  const cliValues& v = parsed.values;

  setDiagnostics(v.debug ? &os::Stderr() : nullptr);
  newUI(v.json, v.noColor);

  // Logging in ends the program inside this block, so the tunnel checks below don't apply to it.
  if (v.sub == subcommand::auth) {
    os::FDReader in(0);
    base::Error err = v.withKey ? runAuthLoginWithKey(v.portalURL, in, stdinIsTerminal()) : runAuthLogin(v.portalURL);
    if (err) {
      os::Stderr().WriteString(base::Sprintf("auth login failed: %v\n", err));
      os::Exit(1);
    }
    os::Exit(0);
  }

  argsOutcome checked = checkTunnelArgs(v);
  if (checked.exit) exitWith(checked);
  // Runs on the values that checkTunnelArgs returned, not on v, so whatever that step filled in or
  // changed takes effect.
  os::Exit(runTunnel(checked.values));
}
