/*
 * Starts a command and finds the TCP port it opens by comparing scans of the machine's listening
 * ports. startCommand takes a snapshot, starts the process, and then waits on a shared state that
 * both the exit callback and a detector task report to. The detector rescans through
 * detectNewListeningPort until a port outside the snapshot appears, a scan fails or its
 * detectContext ends. The snapshot has to precede the start, or a quick server's port would count
 * as old.
 */
#include "rivirivevi/portdetect.h"

#include <optional>

#include "platform/base/format.h"
#include "platform/http/header.h"
#include "platform/os/listenports.h"
#include "platform/os/task.h"
#include "rivirivevi/diag.h"

namespace rivirivevi {

namespace {

constexpr size_t kMaxNetstatLine = 64 * 1024;

// Splits on runs of blanks, with "\r" among them so that CRLF line ends leave no trace. The
// results are views into line and yield no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<portSet> parseNetstatListening(std::string_view output) {
  portSet ports;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    // Fails the whole scan instead of skipping the line.
    if (line.size() > kMaxNetstatLine) return base::New("read netstat output: line longer than 64 KiB");
    // Proto Recv-Q Send-Q Local-Address Foreign-Address (state)
    auto f = fields(line);
    // The size test must come first, as it makes f[5] valid. The prefix comparison accepts "tcp4"
    // and "tcp6" too, and heading lines fall out here.
    if (f.size() <= 5 || f[0].substr(0, 3) != "tcp" || f[5] != "LISTEN") continue;
    size_t dot = f[3].rfind('.');
    if (dot == std::string_view::npos) continue;
    // "127.0.0.1.8080" gives "8080" and "*.3000" gives "3000". At most five digits are accepted,
    // so the value fits the cast to int below.
    std::string_view digits = f[3].substr(dot + 1);
    int64_t port;
    if (digits.size() > 5 || !http::ParseDecimal(digits, port)) continue;
    ports.insert(static_cast<int>(port));
  }
  return ports;
}

base::Result<portSet> listeningPortsNetstat() {
  auto out = os::Output({"netstat", "-an", "-p", "tcp"});
  if (out.err) return base::Errorf("netstat: %w", out.err);
  return parseNetstatListening(out.value);
}

base::Result<portSet> listeningPorts() {
#ifdef __APPLE__
  return listeningPortsNetstat();
#else
  return os::ListeningTCPPorts();
#endif
}

void detectContext::cancel() {
  {
    // Setting the flag under the lock prevents a waiter from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool detectContext::done() const {
  std::lock_guard lk(mu_);
  return cancelled_ || net::Clock::now() >= deadline_;
}

bool detectContext::waitUntil(net::Deadline t) const {
  std::unique_lock lk(mu_);
  // Capped at the deadline, so a distant t can't hold the caller beyond it. Reaching an earlier t
  // returns false.
  net::Deadline until = std::min(t, deadline_);
  cv_.wait_until(lk, until, [&] { return cancelled_; });
  return cancelled_ || net::Clock::now() >= deadline_;
}

base::Result<int> detectNewListeningPort(const detectContext& ctx, const portSet& snapshot, const portScan& scan,
                                        std::chrono::milliseconds period) {
  // A ticker: the scans keep to their period whatever each one takes.
  net::Deadline tick = net::Clock::now();
  for (;;) {
    // With a 200 ms period, a scan that starts at 200 and ends at 900 has tick moved on to 800
    // below; this line makes it 1000, the next regular slot.
    tick += period;
    if (ctx.waitUntil(tick)) return base::New("timed out waiting for subprocess to open a TCP port");
    auto [ports, err] = scan();
    if (err) return err;
    // The set is in ascending order, so the lowest of several new ports is returned.
    for (int p : ports)
      if (!snapshot.count(p)) return p;
    // A scan that overran its period skips the ticks it missed instead of bunching up.
    net::Deadline now = net::Clock::now();
    while (tick + period < now) tick += period;
  }
}

std::string commandText(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out + "]";
}

base::Result<startedCommand> startCommand(const std::vector<std::string>& argv,
                                         std::function<void(const base::Error&)> onExit,
                                         const commandOptions& opts) {
  portScan scan = opts.scan ? opts.scan : portScan(listeningPorts);
  auto [snapshot, scanErr] = scan();
  if (scanErr) return base::Errorf("scan listening ports: %w", scanErr);

  // What the start-up waits for: the first of the command's exit and the detector's end.
  struct race {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> exit;
    std::optional<base::Result<int>> detected;
  };
  // Shared ownership, because the process's exit callback can fire long after startCommand has
  // returned.
  auto state = std::make_shared<race>();

  os::ProcessOptions po;
  po.ownProcessGroup = opts.ownProcessGroup.value_or(!os::StdinIsForegroundTerminal());
  po.onExit = [state, onExit = std::move(onExit)](const base::Error& e) {
    // Called before the lock is taken, so the caller's code doesn't run while the mutex is held.
    if (onExit) onExit(e);
    {
      std::lock_guard lk(state->mu);
      state->exit = e;
    }
    state->cv.notify_all();
  };
  auto [proc, startErr] = os::Process::Start(argv, std::move(po));
  if (startErr) return base::Errorf("start command: %w", startErr);
  diag("started %s (pid %d), detecting TCP port…", commandText(argv), proc->Pid());

  auto ctx = std::make_shared<detectContext>(net::After(opts.limit));
  // Joined on every way out (after the lock below is let go): the deadline is cancelled
  // or the detector has finished by then.
  os::Task detector = os::Spawn("port-detect", [state, ctx, snapshot = snapshot, scan, period = opts.period] {
    auto result = detectNewListeningPort(*ctx, snapshot, scan, period);
    {
      std::lock_guard lk(state->mu);
      state->detected = std::move(result);
    }
    state->cv.notify_all();
  });

  std::unique_lock lk(state->mu);
  // The predicate also covers a result stored before the wait begins, whose notification would
  // otherwise be lost.
  state->cv.wait(lk, [&] { return state->exit || state->detected; });
  // Takes precedence over an exit. The lock is released before Wait, since the exit callback needs
  // the same mutex to finish.
  if (state->detected && state->detected->err) {
    base::Error err = state->detected->err;
    lk.unlock();
    proc->Kill();
    proc->Wait();
    return base::Errorf("port detection: %w", err);
  }
  // Wins over a detected port if both are in: a command that has ended no longer serves it.
  // Cancelling wakes the detector, so joining it doesn't have to wait for the time limit.
  if (state->exit) {
    base::Error exitErr = *state->exit;
    lk.unlock();
    ctx->cancel();
    if (exitErr) return base::Errorf("command exited before opening a TCP port: %w", exitErr);
    return base::New("command exited before opening a TCP port");
  }
  int port = state->detected->value;
  lk.unlock();
  ctx->cancel();
  diag("detected TCP port %d", port);

  startedCommand out;
  out.port = port;
  out.process = proc;
  out.releaseDeadline = [ctx] { ctx->cancel(); };
  return out;
}

}  // namespace rivirivevi
