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
// How many quiet periods the last idle thread stays for, trimming after each.
constexpr int kTrimRounds = 4;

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

// A thread about to exit gives its stack back: the stack waits for the next worker to
// unmap it, or is cached by the C library for a later thread, and its pages would stay
// resident meanwhile. The margin is for the exit's own calls.
void ReleaseStackBelowHere() { ReleaseStackBelow(8 * 1024); }

// The last idle thread is the sign of a burst that has passed: what its tasks freed goes
// back to the system (the allocator otherwise keeps the freed pages of its per-thread
// arenas). True when some memory went back.
bool ReleaseFreedHeap() { return malloc_trim(0) != 0; }

}  // namespace

// Nothing below this frame is live but the release's own locals and the madvise call
// (a few hundred bytes, more under the sanitizers): a small margin keeps them, and the
// page of the frame stays, so a wait keeps only the pages its frames are on.
void ReleaseIdleStack() { ReleaseStackBelow(2 * 1024); }

namespace {

// Pooled threads run on stacks of their own. The C library keeps the stacks of its ended
// threads for later ones, up to 40 MiB of them, each with the pages its thread touched
// last: after a thousand streams' threads had ended, 1.5 MiB stayed resident that way.
// A worker that ends instead joins the one that ended before it and unmaps that one's
// stack, so one stack at most waits to go.
// Not under the sanitizers: their runtimes keep much of their state in a thread's TLS,
// which they make room for by enlarging the stacks the C library allocates.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnStacks = false;
#elif defined(__has_feature)
constexpr bool kOwnStacks = !(__has_feature(address_sanitizer) || __has_feature(thread_sanitizer));
#else
constexpr bool kOwnStacks = true;
#endif

struct OwnStack {
  void* base = nullptr;  // the mapping, a guard page at its low end
  size_t size = 0;
};

OwnStack MapStack(size_t usable) {
  if (!kOwnStacks) return {};
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = usable + page;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return {};
  if (mprotect(p, page, PROT_NONE) != 0) {
    munmap(p, size);
    return {};
  }
  return {p, size};
}

struct Ended {
  std::mutex mu;
  bool any = false;
  pthread_t thread{};
  OwnStack stack;
};

Ended& TheEnded() {
  static auto* e = new Ended;  // never destroyed: workers may end after main
  return *e;
}

// The last step of a worker on its own stack: leaves itself to be reaped by the next one
// and reaps the one before. That one has returned from its function and only exits, so
// the join is short and no two workers wait for each other.
void ReapPrevious(OwnStack mine) {
  Ended& e = TheEnded();
  bool any;
  pthread_t prev;
  OwnStack prevStack;
  {
    std::lock_guard lk(e.mu);
    any = e.any;
    prev = e.thread;
    prevStack = e.stack;
    e.any = true;
    e.thread = pthread_self();
    e.stack = mine;
  }
  if (!any) return;
  pthread_join(prev, nullptr);
  munmap(prevStack.base, prevStack.size);
}

struct WorkerStart {
  std::unique_ptr<Job> job;
  OwnStack stack;  // none: the C library's, and the thread is detached
};

void* Worker(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  std::unique_ptr<Job> job = std::move(start->job);
  for (;;) {
    RunJob(std::move(job));
    Pool& p = ThePool();
    std::unique_lock lk(p.mu);
    p.idle++;
    auto jobWaiting = [&] { return !p.queue.empty(); };
    bool got = p.cv.wait_for(lk, kIdleWait, jobWaiting);
    // The last idle worker stays for a few more quiet periods and trims after each: the
    // threads that timed out with it exit meanwhile (what their allocator caches held is
    // free only then), and the long-running tasks of a burst, a session's reader, free its
    // last memory a moment after the other workers went idle. It leaves once a trim finds
    // nothing to give back.
    for (int round = 0; !got && p.idle == 1 && round < kTrimRounds; ++round) {
      got = p.cv.wait_for(lk, kIdleWait, jobWaiting);
      if (got || p.idle != 1) break;
      lk.unlock();
      const bool released = ReleaseFreedHeap();
      lk.lock();
      got = jobWaiting();
      if (!released) break;
    }
    p.idle--;
    if (!got) break;
    job = std::move(p.queue.front());
    p.queue.pop_front();
  }
  ReleaseStackBelowHere();
  if (start->stack.base) ReapPrevious(start->stack);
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
  std::unique_ptr<WorkerStart> start;
  if (pooled) {
    start = std::make_unique<WorkerStart>(WorkerStart{std::move(job), MapStack(kPooledStack)});
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (start->stack.base)
      pthread_attr_setstack(&attr, static_cast<uint8_t*>(start->stack.base) + page, start->stack.size - page);
    else
      pthread_attr_setstacksize(&attr, kPooledStack);
    pthread_attr_setdetachstate(&attr, start->stack.base ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  } else {
    if (opts.stackSize) pthread_attr_setstacksize(&attr, opts.stackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  pthread_t th;
  int rc = pthread_create(&th, &attr, pooled ? Worker : OneShot,
                          pooled ? static_cast<void*>(start.get()) : static_cast<void*>(job.get()));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: cannot start a thread (error %d)\n", rc);
    std::abort();
  }
  // The thread owns its start from here.
  start.release();
  job.release();
}

}  // namespace

void ShareAllocatorArenas() {
  // Four: the busy tasks of a tunnel (a download's reader, sealer and sender, a burst's
  // streams) rarely contend for one, and each thread's own cache of small blocks takes
  // most allocations without any arena's lock.
  mallopt(M_ARENA_MAX, 4);
}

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
