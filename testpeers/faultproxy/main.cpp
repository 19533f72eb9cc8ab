// test_faultproxy: a misbehaving TCP relay on loopback for tests and by hand.
//   test_faultproxy --target HOST:PORT [--listen ADDR] [--delay MS] [--rate BYTES_PER_S]
//                   [--cut-after BYTES | --cut-random MIN:MAX] [--cuts N] [--seed S]
// Prints {"listen_addr":"127.0.0.1:PORT"} once listening, then one line per event on
// standard error. SIGUSR1 cuts every live connection; SIGINT or SIGTERM ends it.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <pthread.h>

#include "platform/encoding/json.h"
#include "platform/os/signal.h"
#include "platform/os/stdio.h"
#include "testpeers/faultproxy/faultproxy.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  os::Stderr().WriteString("test_faultproxy: " + problem +
                           "\nusage: test_faultproxy --target HOST:PORT [--listen ADDR] [--delay MS] [--rate BYTES_PER_S]"
                           " [--cut-after BYTES | --cut-random MIN:MAX] [--cuts N] [--seed S]\n");
  std::exit(2);
}

uint64_t number(const std::string& flag, const std::string& v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19)
    usage("bad " + flag + " " + v);
  return std::stoull(v);
}

}  // namespace

int main(int argc, char** argv) {
  os::IgnoreBrokenPipe();
  faultproxy::Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(a + " needs a value");
      return args[++i];
    };
    if (a == "--target") opts.target = value();
    else if (a == "--listen") opts.listen = value();
    else if (a == "--delay") opts.delay = std::chrono::milliseconds(number(a, value()));
    else if (a == "--rate") opts.bytesPerSecond = number(a, value());
    else if (a == "--cut-after") opts.cutAfter = number(a, value());
    else if (a == "--cut-random") {
      std::string v = value();
      auto colon = v.find(':');
      if (colon == std::string::npos) usage("bad --cut-random " + v + " (MIN:MAX)");
      opts.cutMin = number(a, v.substr(0, colon));
      opts.cutMax = number(a, v.substr(colon + 1));
    } else if (a == "--cuts") opts.maxCuts = static_cast<int>(number(a, value()));
    else if (a == "--seed") opts.seed = number(a, value());
    else usage("unknown argument " + a);
  }
  if (opts.target.empty()) usage("--target is required");
  opts.log = [](const std::string& line) { os::Stderr().WriteString("test_faultproxy: " + line + "\n"); };

  // Blocked before any task starts, so only sigwait below sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto [proxy, err] = faultproxy::Proxy::Start(opts);
  if (err) {
    os::Stderr().WriteString("test_faultproxy: " + err.Message() + "\n");
    return 1;
  }
  os::Stdout().WriteString(encoding::JSONObject().Str("listen_addr", proxy->Addr()).Done() + "\n");
  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGUSR1) break;
    proxy->CutAll();
  }
  return 0;
}
