// Helpers shared by the net tests.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/conn.h"
#include "tests/support/bytes.h"

namespace testutil {

inline pid_t ThreadID() { return static_cast<pid_t>(syscall(SYS_gettid)); }

inline bool IsPollCall(long nr) {
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// Waits until the thread tid is blocked in poll, so that a test wakes a call that is
// really waiting rather than one that has not started yet.
inline void WaitUntilPolling(const std::atomic<pid_t>& tid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pid_t t = tid.load();
    if (t != 0) {
      std::ifstream f("/proc/self/task/" + std::to_string(t) + "/syscall");
      long nr = -1;
      if (f >> nr && IsPollCall(nr)) return;
    }
    std::this_thread::yield();
  }
  ADD_FAILURE() << "thread never blocked";
}

using testbytes::Pattern;
using testbytes::ReadN;

}  // namespace testutil
