// The operating-system pieces the tunnel adds: the signal watch and writing over a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "platform/os/file.h"
#include "platform/os/sigwatch.h"

using namespace std::chrono_literals;

namespace {

// Passing a null action makes sigaction report the current handler without changing it.
void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// Counts deliveries and lets a test wait for the next one.
struct counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // Takes a lock, so it relies on the watch calling back from an ordinary thread and not from
  // inside the signal handler.
  void hit() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // Counts are totals since the start, so a hit that came before the call is not missed. False
  // means ten seconds went by.
  bool waitFor(int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return n >= want; });
  }
  int count() {
    std::lock_guard lk(mu);
    return n;
  }
};

TEST(SignalWatch, DeliversToEveryWatchAndRestoresTheDefault) {
  // Restoring the default can be checked only if the default was in force to begin with.
  ASSERT_EQ(handlerOf(SIGUSR1), SIG_DFL);
  counter a, b;
  {
    os::SignalWatch wa({SIGUSR1}, [&](int sig) {
      EXPECT_EQ(sig, SIGUSR1);
      a.hit();
    });
    {
      // SIGUSR1 is shared with the outer watch while SIGUSR2 belongs to this one alone, so when it
      // ends just SIGUSR2 goes back to its default.
      os::SignalWatch wb({SIGUSR1, SIGUSR2}, [&](int) { b.hit(); });
      ::kill(::getpid(), SIGUSR1);
      EXPECT_TRUE(a.waitFor(1));
      EXPECT_TRUE(b.waitFor(1));
    }
    // The remaining watch still catches it; the one that ended no longer hears it.
    EXPECT_EQ(handlerOf(SIGUSR2), SIG_DFL);
    ::kill(::getpid(), SIGUSR1);
    EXPECT_TRUE(a.waitFor(2));
    EXPECT_EQ(b.count(), 1);
  }
  EXPECT_EQ(handlerOf(SIGUSR1), SIG_DFL);
}

TEST(SignalWatch, NoCallbackAfterTheWatchEnds) {
  // A callback still running when the watch ends is waited for.
  std::promise<void> entered;
  std::atomic<bool> done{false};
  auto watch = std::make_unique<os::SignalWatch>(std::vector<int>{SIGUSR2}, [&](int) {
    entered.set_value();
    std::this_thread::sleep_for(100ms);
    done = true;
  });
  ::kill(::getpid(), SIGUSR2);
  // Makes sure the callback is inside its 100 ms sleep when the watch is reset. If reset didn't
  // wait for it, done would still be false.
  entered.get_future().wait();
  watch.reset();
  EXPECT_TRUE(done.load());
}

// An empty TMPDIR counts as unset. Process 4242 gets /tmp/tunnel-test-4242-fresh.pem for
// "fresh.pem".
std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/tunnel-test-" + std::to_string(::getpid()) + "-" + name;
}

TEST(OverwriteFile, KeepsAnExistingModeAndCreatesPrivately) {
  std::string existing = tempPath("existing.pem");
  ASSERT_FALSE(os::OverwriteFile(existing, "old old old", 0644));
  ::chmod(existing.c_str(), 0640);
  // The file now has mode 0640, which differs from both modes passed in, so the check below shows
  // it was kept. The new text is shorter than the old, so a missing truncation would leave "new
  // old old".
  ASSERT_FALSE(os::OverwriteFile(existing, "new", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(os::ReadFile(existing).value, "new");

  std::string fresh = tempPath("fresh.pem");
  ASSERT_FALSE(os::OverwriteFile(fresh, "key", 0600));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Looks just at the bits for group and others, which must be clear for a new key file.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  base::Error err = os::OverwriteFile(tempPath("no-such-dir/x.pem"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no-such-dir/x.pem"), std::string::npos);
  os::Remove(existing);
  os::Remove(fresh);
}

}  // namespace
