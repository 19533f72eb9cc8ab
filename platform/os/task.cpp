#include "platform/os/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace os {

void StopSignal::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool StopSignal::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopped_; });
}

void StopSignal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_; });
}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    th_ = o.th_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Task::~Task() {
  // A task cannot join itself: one that drops its own handle lets its thread go.
  if (joinable_ && pthread_equal(th_, pthread_self())) Detach();
  Join();
}

void Task::Join() {
  if (joinable_ && !pthread_equal(th_, pthread_self())) {
    pthread_join(th_, nullptr);
    joinable_ = false;
  }
}

void Task::Detach() {
  if (joinable_) {
    pthread_detach(th_);
    joinable_ = false;
  }
}

namespace {

// Fixed storage: hooks are registered during static initialisation, in any order.
constexpr int kMaxHooks = 8;
void (*gHooks[kMaxHooks])() = {};
std::atomic<int> gHookCount{0};

void RunTaskEndHooks() {
  int n = std::min(gHookCount.load(std::memory_order_acquire), kMaxHooks);
  for (int i = 0; i < n; ++i)
    if (gHooks[i]) gHooks[i]();
}

struct Start {
  std::string name;
  std::function<void()> fn;
  std::function<void()> onEnd;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  s->fn();
  s->fn = nullptr;  // what fn captured goes now, while the thread still has its state
  RunTaskEndHooks();
  std::function<void()> onEnd = std::move(s->onEnd);
  s.reset();
  if (onEnd) onEnd();
  return nullptr;
}

pthread_t StartThread(std::string name, std::function<void()> fn, TaskOptions opts, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (opts.stackSize) pthread_attr_setstacksize(&attr, opts.stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* s = new Start{std::move(name), std::move(fn), std::move(opts.onEnd)};
  pthread_t th;
  int rc = pthread_create(&th, &attr, Trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    std::fprintf(stderr, "fatal: cannot start a thread (error %d)\n", rc);
    std::abort();
  }
  return th;
}

}  // namespace

void AtTaskEnd(void (*hook)()) {
  int i = gHookCount.load();
  if (i >= kMaxHooks) {
    std::fprintf(stderr, "fatal: more than %d task end hooks\n", kMaxHooks);
    std::abort();
  }
  gHooks[i] = hook;
  gHookCount.store(i + 1, std::memory_order_release);
}

Task Spawn(std::string name, std::function<void()> fn, TaskOptions opts) {
  // pthreads directly: std::thread cannot take a stack size.
  Task t;
  t.th_ = StartThread(std::move(name), std::move(fn), opts, false);
  t.joinable_ = true;
  return t;
}

void SpawnDetached(std::string name, std::function<void()> fn, TaskOptions opts) {
  StartThread(std::move(name), std::move(fn), opts, true);
}

}  // namespace os
