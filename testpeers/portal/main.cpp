// test_portal: the test portal as a program of its own. It prints one JSON line on
// standard output once it listens (see Portal::ReadyLine) and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/signal.h"
#include "platform/os/stdio.h"
#include "testpeers/portal/portal.h"

namespace {

// Printed both for --help and after a bad argument. Nothing ties it to the parsing in main, so a
// new flag or a changed default has to be written in both places.
constexpr std::string_view kUsage =
    "usage: test_portal [flags]\n"
    "  --listen ADDR            address to listen on (default 127.0.0.1:0)\n"
    "  --state-dir DIR          where server-ca.pem, client-ca.pem and requests.jsonl go\n"
    "                           (default: a new temporary folder)\n"
    "  --api-key KEY            an API key the certificate endpoint accepts (repeatable)\n"
    "  --token TOKEN            tunnel token to put in certificate replies\n"
    "  --conduit-address ADDR   conduit address to put in certificate replies\n"
    "  --deny-sign-ins          answer every browser sign-in with a denial\n"
    "  --cert-lifetime DUR      lifetime of issued client certificates: a number with s, m, h\n"
    "                           or d, negative for expired ones (default 30d)\n"
    "  --client-key-type TYPE   key of issued client certificates: ecdsa, rsa or ed25519\n"
    "                           (default ecdsa)\n"
    "  --base-path PATH         serve every route below PATH, such as /portal (the tests'\n"
    "                           own /__test/ routes stay at the root)\n"
    "  --switch JSON            a route switch in force from the start (repeatable):\n"
    "                           {\"method\",\"path\",\"status\",\"body\",\"content_type\",\n"
    "                           \"delay_ms\",\"times\"}; also POST /__test/routes\n";

// Exits with 2, which tells a bad command line from a failed start (1). Callers rely on it not
// returning: they go straight on to use the value they have just checked.
[[noreturn]] void usageError(const std::string& msg) {
  os::Stderr().WriteString("test_portal: " + msg + "\n" + std::string(kUsage));
  os::Exit(2);
}

// Reads an optional minus, digits and one unit letter: "30d" gives 2592000 seconds and "-1h" gives
// -3600. Fractions, a plus sign and "5ms" are refused, the last because "5m" is left as the
// number. On failure out keeps its former value.
bool parseLifetime(std::string_view s, std::chrono::seconds& out) {
  if (s.size() < 2) return false;
  char unit = s.back();
  std::string_view num = s.substr(0, s.size() - 1);
  bool neg = !num.empty() && num[0] == '-';
  if (neg) num.remove_prefix(1);
  if (num.empty()) return false;
  long long n = 0;
  for (char c : num) {
    // The size check runs before the next digit is added, so n ends at 10,000,000,009 at most;
    // even as days that is about 8.6e14 seconds, well inside a long long.
    if (c < '0' || c > '9' || n > 1'000'000'000) return false;
    n = n * 10 + (c - '0');
  }
  long long mult = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  if (mult == 0) return false;
  out = std::chrono::seconds((neg ? -n : n) * mult);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  os::IgnoreBrokenPipe();
  testportal::Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool inlineValue = false;
    // Splits --flag=value at the first '=', so a value may itself contain more of them.
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    // Moving i past the value keeps the loop from reading it as a flag. The value is taken as it
    // stands even with a leading dash, which lets "--cert-lifetime -1h" work.
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) usageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      os::Stdout().WriteString(std::string(kUsage));
      return 0;
    } else if (a == "--listen") {
      opts.listen = next();
    } else if (a == "--state-dir") {
      opts.stateDir = next();
    } else if (a == "--api-key") {
      opts.apiKeys.push_back(next());
    } else if (a == "--token") {
      opts.token = next();
    } else if (a == "--conduit-address") {
      opts.conduitAddress = next();
    } else if (a == "--deny-sign-ins") {
      opts.denySignIns = true;
    } else if (a == "--cert-lifetime") {
      std::string v = next();
      if (!parseLifetime(v, opts.certLifetime)) usageError("bad --cert-lifetime " + v);
    } else if (a == "--client-key-type") {
      std::string v = next();
      if (v == "ecdsa") opts.clientKeyAlgorithm = net::KeyAlgorithm::ECDSA;
      else if (v == "rsa") opts.clientKeyAlgorithm = net::KeyAlgorithm::RSA;
      else if (v == "ed25519") opts.clientKeyAlgorithm = net::KeyAlgorithm::Ed25519;
      else usageError("bad --client-key-type " + v);
    } else if (a == "--base-path") {
      opts.basePath = next();
      if (!opts.basePath.empty() && opts.basePath[0] != '/') usageError("--base-path must start with /");
    } else if (a == "--switch") {
      auto [sw, err] = testportal::ParseSwitch(next());
      if (err) usageError(err.Message());
      opts.switches.push_back(std::move(sw));
    } else {
      usageError("unknown argument " + a);
    }
  }

  // Every task started from here on inherits the blocked signals; only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // This has to come before Start. A stop signal that arrives while the portal is starting then
  // stays pending, and sigwait below picks it up.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testportal::Portal portal(opts);
  if (base::Error e = portal.Start()) {
    os::Stderr().WriteString("test_portal: " + e.Message() + "\n");
    return 1;
  }
  // Written only after Start has succeeded, so whoever launched the program can wait for this line
  // before connecting.
  os::Stdout().WriteString(portal.ReadyLine() + "\n");

  int sig = 0;
  sigwait(&stop, &sig);
  // Runs on the main thread after sigwait returns and not in a signal handler, so it isn't limited
  // to async-signal-safe calls.
  portal.Stop();
  return 0;
}
