#include "platform/os/taskgroup.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace os {

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t nextId = 0;
  size_t running = 0;
  std::map<uint64_t, Task> live;  // started and not yet ended
  std::set<uint64_t> endedEarly;  // ended before Spawn stored their Task
  std::vector<Task> ended;        // to be joined; their threads are about to exit

  // Joins what has ended. Called without the lock; joins take only the exit itself.
  void Reap() {
    std::vector<Task> done;
    {
      std::lock_guard lk(mu);
      done.swap(ended);
    }
    for (Task& t : done) t.Join();
  }
};

namespace {
// The group the current thread is a member of, so that Wait from a member skips itself.
thread_local const TaskGroup::State* tMember = nullptr;
}  // namespace

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Spawn(std::string name, std::function<void()> fn, TaskOptions opts) {
  st_->Reap();
  uint64_t id;
  {
    std::lock_guard lk(st_->mu);
    id = st_->nextId++;
    ++st_->running;
  }
  std::function<void()> userEnd = std::move(opts.onEnd);
  // The state outlives the group object while a member still needs it.
  opts.onEnd = [st = st_, id, userEnd = std::move(userEnd)] {
    // The members that ended before this one are joined by it, so that a group nobody
    // spawns into for a while holds no ended tasks: after a burst of a thousand streams
    // their states stayed, one on every page the burst had used, and kept those pages
    // from going back to the system. They took their own lists before this one, so joins
    // never wait in a circle.
    std::vector<Task> earlier;
    {
      // Joinable from now on: whoever learns from userEnd that the task is done may reap
      // it, and the join then waits only for the rest of this function and the exit.
      std::lock_guard lk(st->mu);
      earlier.swap(st->ended);
      auto it = st->live.find(id);
      if (it != st->live.end()) {
        st->ended.push_back(std::move(it->second));
        st->live.erase(it);
      } else {
        st->endedEarly.insert(id);
      }
    }
    for (Task& t : earlier) t.Join();
    if (userEnd) userEnd();
    std::lock_guard lk(st->mu);
    --st->running;
    st->cv.notify_all();  // under the lock: a waiter may destroy the group once it sees zero
  };
  const State* member = st_.get();
  Task t = os::Spawn(
      std::move(name),
      [member, fn = std::move(fn)] {
        tMember = member;
        fn();
        tMember = nullptr;  // the thread may run other tasks next
      },
      std::move(opts));
  std::lock_guard lk(st_->mu);
  if (st_->endedEarly.erase(id)) st_->ended.push_back(std::move(t));
  else st_->live.emplace(id, std::move(t));
}

void TaskGroup::Wait() { WaitUntil(std::chrono::steady_clock::time_point::max()); }

bool TaskGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  const size_t self = tMember == st_.get() ? 1 : 0;
  bool all;
  {
    std::unique_lock lk(st_->mu);
    auto done = [&] { return st_->running <= self; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      st_->cv.wait(lk, done);
      all = true;
    } else {
      all = st_->cv.wait_until(lk, deadline, done);
    }
  }
  // A member waiting for its own group stays in it: whoever waits next joins it.
  st_->Reap();
  return all;
}

void TaskGroup::Reap() { st_->Reap(); }

size_t TaskGroup::Running() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

}  // namespace os
