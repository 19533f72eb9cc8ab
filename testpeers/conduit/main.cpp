// test_conduit: the test conduit as a program. Prints one JSON ready line on standard
// output once it listens, logs to standard error, and exits 0 on SIGTERM or SIGINT.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <pthread.h>

#include "platform/encoding/json.h"
#include "platform/os/file.h"
#include "platform/os/signal.h"
#include "platform/os/stdio.h"
#include "testpeers/conduit/conduit.h"

namespace {

// Both usage(), on standard error, and --help, on standard output, print this text whole. Nothing
// derives it from the parser, so a new flag has to be added here as well as to valueFlags or
// boolFlags and to the code that reads it.
constexpr const char* kUsage = R"(usage: test_conduit --state-dir DIR --client-ca FILE [flags]

  --state-dir DIR              where ca.pem (the conduit's CA) is written; created if missing
  --client-ca FILE             PEM of the CA whose client certificates are accepted
  --listen ADDR                tunnel address (TLS), default 127.0.0.1:0
  --visitor-listen ADDR        visitor address (plain HTTP), default 127.0.0.1:0
  --control-listen ADDR        control address (plain HTTP, loopback only), default 127.0.0.1:0
  --server-name NAME           name of the server certificate, default conduit.test
  --domain DOMAIN              temporary hostnames are RANDOM.DOMAIN, default tunnel.test
  --api-key KEY                an accepted API key (repeatable); none: any key is accepted
  --api-key-file FILE          accepted API keys, one per line
  --mint-max-skew SECONDS      token proofs older or newer than this are refused, default 300
  --quiet                      no log on standard error

Switches (also settable at run time with POST /control):
  --switches JSON              a control object, applied before the flags below
  --refuse STATUS              refuse the next registration(s) with STATUS
  --refuse-count N             how many (default 1; -1: all until cleared)
  --refuse-body TEXT           body of the refusal
  --refuse-register-error CODE send "X-Velmor-Register-Error: CODE" with the refusal
  --refuse-portal-url URL      send "X-Portal-URL: URL" with the refusal
  --handshake MODE             normal, none, wrong_key or other_name
  --coalesce-first-frame       101 reply and first multiplexer frame in one write
  --ignore-pings               leave the client's keep-alive pings unanswered
  --notice-severity N          severity of the notice at the head of each stream (0-255)
  --notice-text TEXT           text of that notice
  --dns-verify                 ask clients to wait for DNS propagation
  --assigned-hostname NAME     the "X-Assigned-Hostname" to send (empty: none)
  --portal-url URL             the "X-Portal-URL" of accepted registrations

  The HTTPS carriers, refused or disturbed as by a middlebox:
  --strip-upgrade              answer the upgrade registration with a proxy's 403
  --no-http2                   offer only http/1.1 on tunnel connections
  --h2-buffering               the echo holds its reply until the request ends
  --block-h2-tunnel            answer the HTTP/2 tunnel request with 403
  --block-event-streams        answer event-stream requests with 403
  --drop-reads-after N         cut event streams and polls after N bytes
  --drop-reads-count K         how many (default 1; -1: all until cleared)
  --send-errors N              answer the next N upstream chunks with an error, each once
  --send-error-status S        that error, default 503
  --send-errors-after-taking   take each such chunk before answering, so its retry repeats it
  --read-errors N              answer the next N event-stream opens and polls with an error
  --read-error-status S        that error, default 503
  --silent-reads N             the next N event streams and polls say nothing at all
)";

// Exits with 2, for a command line that cannot be accepted; fail() below exits with 1 for trouble
// met while carrying it out. Being noreturn, it lets callers go straight on as if the check had
// passed.
[[noreturn]] void usage(const std::string& problem) {
  os::Stderr().WriteString("test_conduit: " + problem + "\n" + kUsage);
  os::Exit(2);
}

[[noreturn]] void fail(const std::string& problem) {
  os::Stderr().WriteString("test_conduit: " + problem + "\n");
  os::Exit(1);
}

// Accepts a value only if strtoll consumed all of it: "12" gives 12, while "12s" stops at the "s"
// and ends in usage(). The empty string needs its own test, because there the end pointer already
// rests on the terminating null. Negative numbers pass, which the -1 counts rely on.
int64_t parseInt(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0') usage(flag + ": want a whole number, got \"" + v + "\"");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose reader has gone raises SIGPIPE, which by default ends the
  // process, so this comes before any output or connection.
  os::IgnoreBrokenPipe();
  // Every task started later inherits this mask, so only the sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This has to come before Conduit::Start: a thread left with these signals unblocked could
  // receive one and end the process by default action, skipping the orderly stop at the end of
  // main.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The parser takes the next argument as the value of any flag listed here. A name must also be
  // read further down, or it would be accepted and have no effect.
  const std::vector<std::string> valueFlags = {
      "--state-dir", "--client-ca", "--listen", "--visitor-listen", "--control-listen", "--server-name",
      "--domain", "--api-key", "--api-key-file", "--mint-max-skew", "--switches", "--refuse", "--refuse-count",
      "--refuse-body", "--refuse-register-error", "--refuse-portal-url", "--handshake", "--notice-severity",
      "--notice-text", "--assigned-hostname", "--portal-url", "--drop-reads-after", "--drop-reads-count",
      "--send-errors", "--send-error-status", "--read-errors", "--read-error-status", "--silent-reads"};
  const std::vector<std::string> boolFlags = {"--quiet",         "--coalesce-first-frame", "--ignore-pings",
                                              "--dns-verify",    "--strip-upgrade",        "--no-http2",
                                              "--h2-buffering",  "--block-h2-tunnel",      "--block-event-streams",
                                              "--send-errors-after-taking", "--help",      "-h"};

  // A multimap keeps every occurrence of a flag and holds equal keys in insertion order, so
  // repeatable flags see all their values in command-line order.
  std::multimap<std::string, std::string> values;
  std::map<std::string, bool> bools;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string name = arg, value;
    bool inlineValue = false;
    // Splits at the first "=" only, so "--api-key=a=b" gives the name "--api-key" and the value
    // "a=b". Arguments without the leading dashes are left whole and fail the lookups below unless
    // they are "-h".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (std::find(boolFlags.begin(), boolFlags.end(), name) != boolFlags.end()) {
      if (inlineValue) usage(name + " takes no value");
      bools[name] = true;
    } else if (std::find(valueFlags.begin(), valueFlags.end(), name) != valueFlags.end()) {
      if (!inlineValue) {
        if (i + 1 >= argc) usage(name + " needs a value");
        // Advancing i consumes the value, so it is never examined as a flag itself, even when it
        // begins with dashes or contains "=".
        value = argv[++i];
      }
      values.emplace(name, value);
    } else {
      usage("unknown argument \"" + arg + "\"");
    }
  }
  // Checked after the whole command line has parsed but before the required flags: --help works
  // alone, yet an unknown argument beside it still ends in usage(). Looking up an absent name in
  // bools inserts false, so no separate presence test is needed.
  if (bools["--help"] || bools["-h"]) {
    os::Stdout().WriteString(kUsage);
    return 0;
  }
  // Returns an empty string both for an absent flag and for one given an empty value; has() below
  // tells the two apart.
  auto one = [&](const std::string& flag) -> std::string {
    auto range = values.equal_range(flag);
    std::string v;
    for (auto it = range.first; it != range.second; ++it) v = it->second;  // the last one wins
    return v;
  };
  auto has = [&](const std::string& flag) { return values.count(flag) > 0; };

  testconduit::Options opts;
  opts.stateDir = one("--state-dir");
  opts.clientCAFile = one("--client-ca");
  // An empty value, as in "--state-dir=", counts as missing too.
  if (opts.stateDir.empty()) usage("--state-dir is required");
  if (opts.clientCAFile.empty()) usage("--client-ca is required");
  // Optional settings are assigned only when their flag was given, so that otherwise the defaults
  // held in Options stay in force.
  if (has("--listen")) opts.listen = one("--listen");
  if (has("--visitor-listen")) opts.visitorListen = one("--visitor-listen");
  if (has("--control-listen")) opts.controlListen = one("--control-listen");
  if (has("--server-name")) opts.serverName = one("--server-name");
  if (has("--domain")) opts.domain = one("--domain");
  if (has("--mint-max-skew")) opts.mintMaxSkew = std::chrono::seconds(parseInt("--mint-max-skew", one("--mint-max-skew")));
  // Walks the whole range instead of calling one(), since each occurrence adds a key. Keys from
  // files are appended to the same list after these.
  for (auto [it, end] = values.equal_range("--api-key"); it != end; ++it) opts.apiKeys.push_back(it->second);
  for (auto [it, end] = values.equal_range("--api-key-file"); it != end; ++it) {
    auto [text, err] = os::ReadFile(it->second);
    if (err) fail("read API keys: " + err.Message());
    size_t pos = 0;
    // Each pass takes one line and moves pos past its newline; a last line without one moves pos
    // to the end. For "k1\r\n\nk2" the passes yield "k1" with its carriage return stripped, an
    // empty line that is skipped, and "k2". Leading spaces stay part of a key.
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) opts.apiKeys.push_back(line);
    }
  }

  // ApplySwitches takes this argument in both calls below, but nothing in main reads it
  // afterwards.
  testconduit::ControlActions ignored;
  // Objects are applied in command-line order to the same opts.switches, and the first one that
  // fails ends the program.
  for (auto [it, end] = values.equal_range("--switches"); it != end; ++it)
    if (base::Error e = testconduit::ApplySwitches(it->second, opts.switches, ignored); e)
      usage("--switches: " + e.Message());
  // The individual switch flags are gathered into one control object and passed through
  // ApplySwitches, the same path as --switches, instead of setting opts.switches directly.
  // anySwitch records whether there is anything to apply.
  encoding::JSONObject sw;
  bool anySwitch = false;
  // "--refuse 503 --refuse-count 2" becomes a "refuse" object with status 503 and count 2. Parts
  // not given are left out of the object, not filled in here.
  if (has("--refuse")) {
    encoding::JSONObject refuse;
    refuse.Int("status", parseInt("--refuse", one("--refuse")));
    if (has("--refuse-count")) refuse.Int("count", parseInt("--refuse-count", one("--refuse-count")));
    if (has("--refuse-body")) refuse.Str("body", one("--refuse-body"));
    if (has("--refuse-register-error")) refuse.Str("register_error", one("--refuse-register-error"));
    if (has("--refuse-portal-url")) refuse.Str("portal_url", one("--refuse-portal-url"));
    sw.Raw("refuse", refuse.Done());
    anySwitch = true;
  } else if (has("--refuse-count") || has("--refuse-body") || has("--refuse-register-error") ||
             has("--refuse-portal-url")) {
    // Without a status no refuse object is built, so these flags would silently do nothing; the
    // dependent flags of the other groups below are rejected for the same reason.
    usage("the --refuse-* flags need --refuse STATUS");
  }
  // The comma joins both actions into the single statement governed by the if.
  if (has("--handshake")) sw.Str("handshake", one("--handshake")), anySwitch = true;
  if (bools["--coalesce-first-frame"]) sw.Bool("coalesce_first_frame", true), anySwitch = true;
  if (bools["--ignore-pings"]) sw.Bool("ignore_pings", true), anySwitch = true;
  if (bools["--dns-verify"]) sw.Bool("dns_verify", true), anySwitch = true;
  // Either flag is enough to build the notice, and only the part that was given goes into it.
  if (has("--notice-severity") || has("--notice-text")) {
    encoding::JSONObject notice;
    if (has("--notice-severity")) notice.Int("severity", parseInt("--notice-severity", one("--notice-severity")));
    if (has("--notice-text")) notice.Str("text", one("--notice-text"));
    sw.Raw("notice", notice.Done());
    anySwitch = true;
  }
  // The test is has(), not a non-empty value, so "--assigned-hostname=" still passes an explicit
  // empty name on.
  if (has("--assigned-hostname")) sw.Str("assigned_hostname", one("--assigned-hostname")), anySwitch = true;
  if (has("--portal-url")) sw.Str("portal_url", one("--portal-url")), anySwitch = true;
  for (const char* flag : {"--strip-upgrade", "--no-http2", "--h2-buffering", "--block-h2-tunnel",
                           "--block-event-streams"}) {
    if (!bools[flag]) continue;
    // Derives the control key from the flag: "--block-h2-tunnel" loses its two dashes and becomes
    // "block_h2_tunnel". A flag belongs in this loop only if its key follows that pattern.
    std::string key = std::string(flag + 2);
    std::replace(key.begin(), key.end(), '-', '_');
    sw.Bool(key, true);
    anySwitch = true;
  }
  if (has("--drop-reads-after")) {
    encoding::JSONObject cut;
    cut.Int("after_bytes", parseInt("--drop-reads-after", one("--drop-reads-after")));
    if (has("--drop-reads-count")) cut.Int("count", parseInt("--drop-reads-count", one("--drop-reads-count")));
    sw.Raw("drop_reads", cut.Done());
    anySwitch = true;
  } else if (has("--drop-reads-count")) {
    usage("--drop-reads-count needs --drop-reads-after N");
  }
  if (has("--send-errors")) {
    encoding::JSONObject f;
    f.Int("count", parseInt("--send-errors", one("--send-errors")));
    if (has("--send-error-status")) f.Int("status", parseInt("--send-error-status", one("--send-error-status")));
    if (bools["--send-errors-after-taking"]) f.Bool("after_taking", true);
    sw.Raw("send_errors", f.Done());
    anySwitch = true;
  } else if (has("--send-error-status") || bools["--send-errors-after-taking"]) {
    usage("the --send-error* flags need --send-errors N");
  }
  if (has("--read-errors")) {
    encoding::JSONObject f;
    f.Int("count", parseInt("--read-errors", one("--read-errors")));
    if (has("--read-error-status")) f.Int("status", parseInt("--read-error-status", one("--read-error-status")));
    sw.Raw("read_errors", f.Done());
    anySwitch = true;
  } else if (has("--read-error-status")) {
    usage("--read-error-status needs --read-errors N");
  }
  if (has("--silent-reads")) sw.Int("silent_reads", parseInt("--silent-reads", one("--silent-reads"))), anySwitch = true;
  // This runs after the --switches objects and must stay ahead of Start, which is handed opts by
  // move.
  if (anySwitch)
    if (base::Error e = testconduit::ApplySwitches(sw.Done(), opts.switches, ignored); e) usage(e.Message());

  // With --quiet, opts.log is not set here. Log lines go to standard error, which leaves standard
  // output to the ready line.
  if (!bools["--quiet"])
    opts.log = [](const std::string& line) { os::Stderr().WriteString("test_conduit: " + line + "\n"); };

  auto [conduit, err] = testconduit::Conduit::Start(std::move(opts));
  if (err) fail(err.Message());
  // Reached only when Start succeeded, so a parent process reading standard output gets this line
  // or, after a failed start, none and exit status 1.
  os::Stdout().WriteString(conduit->ReadyLine() + "\n");

  int sig = 0;
  // A stop signal that arrived during start-up has stayed pending because it is blocked, and
  // sigwait returns it at once. Which of the two came makes no difference.
  sigwait(&stopSignals, &sig);
  conduit->Stop();
  // os::Exit does not return, so main's locals are not destroyed on the way out; the conduit is
  // therefore released explicitly, after it has stopped.
  conduit.reset();
  os::Exit(0);
}
