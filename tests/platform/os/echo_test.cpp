// A key typed at the terminal is not echoed, and echo comes back on every way out,
// including a signal that ends the program while it waits for the key.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/term.h"

namespace {

struct pty {
  int master = -1, slave = -1;
  pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~pty() {
    ::close(master);
    ::close(slave);
  }
  tcflag_t lflag() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

TEST(EchoOffTest, OffWhileAliveAndRestoredAfter) {
  pty p;
  tcflag_t before = p.lflag();
  ASSERT_TRUE(before & ECHO);
  {
    os::EchoOff off(p.slave);
    EXPECT_TRUE(off.Active());
    EXPECT_FALSE(p.lflag() & ECHO);
    EXPECT_TRUE(p.lflag() & ECHONL);  // the user still sees the Enter
  }
  EXPECT_EQ(p.lflag(), before);
}

TEST(EchoOffTest, NoTerminalIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    os::EchoOff off(fds[0]);
    EXPECT_FALSE(off.Active());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EchoOffTest, SignalThatEndsTheProgramRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    pty p;
    tcflag_t before = p.lflag();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(sig, SIG_DFL);
      os::EchoOff off(p.slave);
      if (!off.Active() || (p.lflag() & ECHO)) _exit(3);
      ::raise(sig);
      _exit(4);  // not reached: the signal ends the child
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(ws)) << "exit " << WEXITSTATUS(ws);
    EXPECT_EQ(WTERMSIG(ws), sig);
    EXPECT_EQ(p.lflag(), before);
  }
}

TEST(EchoOffTest, LeavesOtherHandlersInPlaceAfterwards) {
  struct sigaction mine {}, seen {};
  mine.sa_handler = [](int) {};
  sigemptyset(&mine.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGHUP, &mine, &old), 0);
  pty p;
  { os::EchoOff off(p.slave); }
  ::sigaction(SIGHUP, nullptr, &seen);
  EXPECT_EQ(seen.sa_handler, mine.sa_handler);
  ::sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
