#include "platform/os/sigwatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/os/task.h"

namespace os {

struct SignalWatch::Entry {
  std::vector<int> signals;
  std::function<void(int)> fn;
  std::mutex callMu;  // held while fn runs, so the destructor can wait for a call to end
  bool alive = true;
};

namespace {

// Set before the first handler is installed, read by the handler; atomic because the
// handler may run on any task (lock-free, so safe inside a handler).
int gPipeRead = -1;
std::atomic<int> gPipeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one byte to the pipe. A full pipe drops the signal rather than
// blocking inside the handler.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(gPipeWrite.load(std::memory_order_acquire), &b, 1);
  (void)n;
  errno = saved;
}

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<SignalWatch::Entry>> entries;
  std::map<int, int> covered;                  // signal -> watches that cover it
  std::map<int, struct sigaction> previous;    // disposition before the first watch
  bool started = false;
};

Registry& registry() {
  static Registry* const r = new Registry;  // never destroyed: the relay outlives main
  return *r;
}

void relay() {
  Registry& r = registry();
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(gPipeRead, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int sig = b;
    std::vector<std::shared_ptr<SignalWatch::Entry>> targets;
    {
      std::lock_guard lk(r.mu);
      for (const auto& e : r.entries)
        if (std::find(e->signals.begin(), e->signals.end(), sig) != e->signals.end()) targets.push_back(e);
    }
    for (const auto& e : targets) {
      std::lock_guard lk(e->callMu);
      if (e->alive) e->fn(sig);
    }
  }
}

// Under r.mu.
void startRelayLocked(Registry& r) {
  if (r.started) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("signal watch: pipe");
    std::abort();
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  gPipeRead = fds[0];
  gPipeWrite.store(fds[1], std::memory_order_release);
  SpawnDetached("signal-relay", relay, TaskOptions{64 * 1024});
  r.started = true;
}

}  // namespace

SignalWatch::SignalWatch(std::vector<int> signals, std::function<void(int)> onSig)
    : entry_(std::make_shared<Entry>()) {
  entry_->signals = std::move(signals);
  entry_->fn = std::move(onSig);
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  startRelayLocked(r);
  r.entries.push_back(entry_);
  for (int sig : entry_->signals) {
    if (r.covered[sig]++ != 0) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    r.previous[sig] = old;
  }
}

SignalWatch::~SignalWatch() {
  Registry& r = registry();
  {
    std::lock_guard lk(r.mu);
    r.entries.erase(std::remove(r.entries.begin(), r.entries.end(), entry_), r.entries.end());
    for (int sig : entry_->signals) {
      if (--r.covered[sig] != 0) continue;
      ::sigaction(sig, &r.previous[sig], nullptr);
    }
  }
  std::lock_guard lk(entry_->callMu);
  entry_->alive = false;
}

}  // namespace os
