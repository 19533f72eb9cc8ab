// A task group joins every member before Wait returns: nothing of a member (its closure,
// its onEnd, its thread) is left once the owner goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/taskgroup.h"
#include "tests/support/threads.h"

namespace {

using namespace std::chrono_literals;

// Destroyed with the task's closure; slow, so a wait that does not cover it shows.
struct SlowToDestroy {
  explicit SlowToDestroy(std::atomic<int>* d) : destroyed(d) {}
  std::atomic<int>* destroyed;
  ~SlowToDestroy() {
    std::this_thread::sleep_for(20ms);
    destroyed->fetch_add(1);
  }
};

TEST(TaskGroup, WaitCoversEveryMembersClosureAndOnEnd) {
  std::atomic<int> destroyed{0}, ended{0};
  {
    os::TaskGroup g;
    for (int i = 0; i < 16; ++i) {
      auto guard = std::make_shared<SlowToDestroy>(&destroyed);
      os::TaskOptions o;
      o.onEnd = [&ended] { ended.fetch_add(1); };
      g.Spawn("tg-member", [guard] { std::this_thread::sleep_for(5ms); }, std::move(o));
    }
    g.Wait();
    EXPECT_EQ(destroyed.load(), 16);
    EXPECT_EQ(ended.load(), 16);
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_EQ(testthreads::Count("tg-member"), 0);  // joined, not merely finished
  }
}

TEST(TaskGroup, WaitUntilAndWaitFromAMember) {
  os::TaskGroup g;
  os::StopSignal release;
  g.Spawn("tg-blocked", [&] { release.Wait(); });
  EXPECT_FALSE(g.WaitUntil(std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(g.Running(), 1u);

  // A member that waits for its own group waits for the others, not for itself.
  std::atomic<bool> memberSawAllDone{false};
  g.Spawn("tg-waiter", [&] {
    g.Wait();
    memberSawAllDone = testthreads::Count("tg-blocked") == 0;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(memberSawAllDone);
  release.Stop();
  g.Wait();
  EXPECT_TRUE(memberSawAllDone);
  EXPECT_EQ(testthreads::Count("tg-waiter"), 0);
}

}  // namespace
