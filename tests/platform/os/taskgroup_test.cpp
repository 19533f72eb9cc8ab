// A task group joins every member before Wait returns: nothing of a member (its closure,
// its onEnd, its thread) is left once the owner goes on. Tasks that have ended leave
// nothing behind either, so a burst of streams gives its memory back.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers keep memory and stacks their own way"
#else
#define SKIP_UNDER_SANITIZERS()
#endif

// Idle pooled threads leave after a moment; a test of what stays waits until only this
// one is left.
void WaitForTheOthersToLeave() {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (testthreads::Count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(testthreads::Count(), 1);
}

// What the allocator's first arena, where this thread allocates, has in use. The sums of
// mallinfo2 would also count the records of every arena the burst's threads made.
size_t MainArenaInUse() {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  malloc_info(0, f);
  std::fclose(f);
  std::string xml(text, len);
  std::free(text);
  const std::string heap = xml.substr(0, xml.find("</heap>"));  // the first is arena 0
  auto field = [&](const std::string& tag) {
    size_t at = heap.find(tag);
    if (at == std::string::npos) return size_t{0};
    at = heap.find("size=\"", at) + 6;
    return static_cast<size_t>(std::stoull(heap.substr(at)));
  };
  return field("<system type=\"current\"") - field("<total type=\"fast\"") - field("<total type=\"rest\"");
}

// Deep work, as a stream's crypto and TLS calls leave behind.
__attribute__((noinline)) void TouchStack() {
  volatile char deep[64 * 1024];
  for (size_t i = 0; i < sizeof deep; i += 1024) deep[i] = 1;
}

// Whether the page holding addr is mapped and resident.
bool Resident(uintptr_t addr) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  if (mincore(reinterpret_cast<void*>(addr & ~(page - 1)), page, &in) != 0) return false;  // unmapped
  return in & 1;
}

// The C library would keep the stacks of ended threads for later ones, each with the
// pages it touched last; a thousand streams' threads left 1.5 MiB resident that way. Here
// the frames of 200 tasks, each of which had touched 64 KiB below them, must be gone once
// their threads have left, but for the one stack the last of them leaves to be unmapped.
TEST(Tasks, ThreadsThatLeftKeepNoStackResident) {
  SKIP_UNDER_SANITIZERS();
  constexpr int kTasks = 200;
  std::vector<std::atomic<uintptr_t>> frames(kTasks);
  os::StopSignal release;
  std::vector<os::Task> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(os::Spawn("deep", [&, i] {
      TouchStack();
      volatile char here = 0;
      frames[i] = reinterpret_cast<uintptr_t>(&here);
      release.Wait();  // all at once, so that none reuses another's thread
    }));
  for (auto& f : frames)
    while (f.load() == 0) std::this_thread::sleep_for(1ms);
  release.Stop();
  for (os::Task& t : tasks) t.Join();
  WaitForTheOthersToLeave();
  int resident = 0;
  for (auto& f : frames) resident += Resident(f.load());
  EXPECT_LE(resident, 1);
}

// A group nobody spawns into for a while holds none of its ended members: after a burst,
// their states would pin a page each of what the burst had used.
TEST(TaskGroup, EndedMembersGoWithoutAFurtherSpawnOrWait) {
  SKIP_UNDER_SANITIZERS();
  WaitForTheOthersToLeave();
  os::TaskGroup g;
  const size_t before = MainArenaInUse();  // where Spawn allocates a member's records
  // They all end after the last Spawn, as a crowd of streams does when its visitors leave.
  os::StopSignal release;
  for (int i = 0; i < 1000; ++i) g.Spawn("tg-burst", [&] { release.Wait(); });
  release.Stop();
  while (g.Running() > 0) std::this_thread::sleep_for(5ms);
  WaitForTheOthersToLeave();  // their allocator caches go back as they exit
  const size_t after = MainArenaInUse();
  EXPECT_LT(after - std::min(after, before), 16u * 1024) << "before " << before << " B";
}

}  // namespace
