// Tasks are threads started through Spawn, so their names, stack sizes and joins are
// visible in one place. A Task must be joined or detached before it is destroyed;
// the destructor joins, so a forgotten task blocks rather than crashing.
//
// Threads of the default stack size are reused: one whose task has ended waits a moment
// for the next Spawn before it exits, since starting a thread costs far more than
// handing one a function (a burst of visitor streams starts thousands). A task's end is
// what Join waits for; the thread it ran on may live on briefly, named "task-idle".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace os {

// A one-way stop flag that tasks can poll or wait on.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits up to d; true when stopped (at once or meanwhile).
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

struct TaskOptions {
  // Implicit, so that {64 * 1024} still reads as a stack size.
  TaskOptions(size_t stack = 256 * 1024) : stackSize(stack) {}
  size_t stackSize;  // per-stream tasks are many; keep them small
  // Runs on the task as its very last step: after fn has returned, everything fn captured
  // is destroyed and the thread's crypto library state is released. A starter that waits
  // for this knows the task no longer touches anything of its own.
  std::function<void()> onEnd;
};

namespace detail {
struct TaskState;
}

class Task {
 public:
  Task() = default;
  Task(Task&& o) noexcept = default;
  Task& operator=(Task&& o) noexcept;
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  bool Joinable() const { return st_ != nullptr; }
  // Waits until the task has ended, its onEnd included.
  void Join();
  void Detach();

 private:
  friend Task Spawn(std::string, std::function<void()>, TaskOptions);
  std::shared_ptr<detail::TaskState> st_;
};

// Registers a function that every task runs as it ends, after fn and its captures and
// before onEnd: for a library's per-thread state, which would otherwise be freed only
// by the thread's exit, when the starter may already have gone on. Up to eight; meant
// for start-up (a static initializer of the library's layer).
void AtTaskEnd(void (*hook)());

// For a wait that has already lasted a while and may last much longer: gives the pages of
// the calling thread's stack below the current frame back to the system. A thousand
// idle visitor streams are two thousand threads parked in waits, each still holding
// pages that the busy part of its life touched; they come back, zeroed, when next used.
void ReleaseIdleStack();

// How long a wait lasts before it calls ReleaseIdleStack.
constexpr std::chrono::milliseconds kIdleStackAfter{200};

// For a process whose tasks come and go by the thousand: the allocator shares a few arenas
// among its threads instead of making up to eight per core. However much is freed, each
// arena keeps the top of its heap resident, which trimming leaves alone: after a thousand
// visitor streams had come and gone, 120 arenas held 6.5 MiB that way. Call it first thing.
void ShareAllocatorArenas();

// Starts fn on a new thread named name (the first 15 bytes show in the system's tools).
Task Spawn(std::string name, std::function<void()> fn, TaskOptions opts = {});
// Starts fn on a detached thread: for tasks that end by themselves and own what they use.
void SpawnDetached(std::string name, std::function<void()> fn, TaskOptions opts = {});

}  // namespace os
