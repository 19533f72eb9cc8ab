// A set of tasks that one owner starts and waits for: every member is joined before Wait
// returns, so nothing of a member (its captures, its TLS clean-up) runs after that.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/task.h"

namespace os {

class TaskGroup {
 public:
  TaskGroup();
  // Waits for every member.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn as a member. opts.onEnd, if any, runs before the member counts as ended.
  // Members that have ended are joined here too, so a long-lived group keeps no dead
  // threads around.
  void Spawn(std::string name, std::function<void()> fn, TaskOptions opts = {});

  // Blocks until every member has ended and is joined, including members started
  // meanwhile. Called from a member, waits for all the others.
  void Wait();
  // The same with a limit; false when members still run at the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Joins the members that have ended (their threads are exiting), without waiting for
  // the others.
  void Reap();

  // Members not yet ended.
  size_t Running() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace os
