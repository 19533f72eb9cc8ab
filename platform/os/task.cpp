#include "platform/os/task.h"

#include <pthread.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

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

namespace detail {

// What Join waits for: the end of one task, wherever it ran.
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace detail

namespace {

// The task running on this thread, so that a task dropping its own handle does not wait
// for itself.
thread_local const detail::TaskState* tCurrent = nullptr;

}  // namespace

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    st_ = std::move(o.st_);
  }
  return *this;
}

Task::~Task() {
  // A task cannot join itself: one that drops its own handle lets it go.
  if (st_ && st_.get() == tCurrent) Detach();
  Join();
}

void Task::Join() {
  if (!st_ || st_.get() == tCurrent) return;
  {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->done; });
  }
  st_.reset();
}

void Task::Detach() { st_.reset(); }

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

struct Job {
  std::string name;
  std::function<void()> fn;
  std::function<void()> onEnd;
  std::shared_ptr<detail::TaskState> state;  // null for a detached task
};

// Threads of this stack size are kept for reuse; it is the default, which nearly every
// task uses.
const size_t kPooledStack = TaskOptions().stackSize;
// How long a thread whose task has ended waits for another before it exits.
constexpr auto kIdleWait = std::chrono::milliseconds(300);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  size_t idle = 0;  // threads waiting for a job
  std::deque<std::unique_ptr<Job>> queue;  // never more than idle
};

Pool& ThePool() {
  static auto* p = new Pool;  // never destroyed: idle threads may outlive main
  return *p;
}

void RunJob(std::unique_ptr<Job> job) {
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  tCurrent = job->state.get();
  job->fn();
  job->fn = nullptr;  // what fn captured goes now, while the thread still has its state
  RunTaskEndHooks();
  std::function<void()> onEnd = std::move(job->onEnd);
  std::shared_ptr<detail::TaskState> state = std::move(job->state);
  job.reset();
  if (onEnd) onEnd();
  tCurrent = nullptr;
  // Renamed before the end is announced: a joined task's name is gone from the process.
  pthread_setname_np(pthread_self(), "task-idle");
  if (state) {
    std::lock_guard lk(state->mu);
    state->done = true;
    state->cv.notify_all();
  }
}

// The stack pages of this thread from its lowest address up to margin below this frame.
// Not inlined, so that the frame it measures from is its own.
__attribute__((noinline)) void ReleaseStackBelow(uintptr_t margin) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* lo = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &lo, &size);
  pthread_attr_destroy(&attr);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t end = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - margin) & ~(page - 1);
  uintptr_t start = (reinterpret_cast<uintptr_t>(lo) + page - 1) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// A thread about to exit gives its stack back: the stack may be cached for a later
// thread, and its pages would stay resident there. The margin is for the exit's own calls.
void ReleaseStackBelowHere() { ReleaseStackBelow(8 * 1024); }

// The last idle thread leaving is the sign of a burst that has passed: what its tasks
// freed goes back to the system (the allocator otherwise keeps the freed pages of its
// per-thread arenas).
void ReleaseFreedHeap() { malloc_trim(0); }

}  // namespace

// Nothing below this frame is live but the release's own locals and the madvise call
// (a few hundred bytes, more under the sanitizers): a small margin keeps them, and the
// page of the frame stays, so a wait keeps only the pages its frames are on.
void ReleaseIdleStack() { ReleaseStackBelow(2 * 1024); }

namespace {

void* Worker(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  bool lastIdle = false;
  for (;;) {
    RunJob(std::move(job));
    Pool& p = ThePool();
    std::unique_lock lk(p.mu);
    p.idle++;
    bool got = p.cv.wait_for(lk, kIdleWait, [&] { return !p.queue.empty(); });
    p.idle--;
    if (!got) {
      lastIdle = p.idle == 0;
      break;
    }
    job = std::move(p.queue.front());
    p.queue.pop_front();
  }
  ReleaseStackBelowHere();
  if (lastIdle) ReleaseFreedHeap();
  return nullptr;
}

void* OneShot(void* arg) {
  RunJob(std::unique_ptr<Job>(static_cast<Job*>(arg)));
  return nullptr;
}

void Start(std::string name, std::function<void()> fn, TaskOptions opts, std::shared_ptr<detail::TaskState> state) {
  auto job = std::make_unique<Job>(Job{std::move(name), std::move(fn), std::move(opts.onEnd), std::move(state)});
  const bool pooled = opts.stackSize == kPooledStack;
  if (pooled) {
    Pool& p = ThePool();
    std::unique_lock lk(p.mu);
    if (p.idle > p.queue.size()) {
      p.queue.push_back(std::move(job));
      lk.unlock();
      p.cv.notify_one();
      return;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (opts.stackSize) pthread_attr_setstacksize(&attr, opts.stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  Job* raw = job.release();
  int rc = pthread_create(&th, &attr, pooled ? Worker : OneShot, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete raw;
    std::fprintf(stderr, "fatal: cannot start a thread (error %d)\n", rc);
    std::abort();
  }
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
  Task t;
  t.st_ = std::make_shared<detail::TaskState>();
  Start(std::move(name), std::move(fn), std::move(opts), t.st_);
  return t;
}

void SpawnDetached(std::string name, std::function<void()> fn, TaskOptions opts) {
  Start(std::move(name), std::move(fn), std::move(opts), nullptr);
}

}  // namespace os
