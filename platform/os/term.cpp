#include "platform/os/term.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

namespace os {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::optional<int> TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

// --- echo -------------------------------------------------------------------------------

namespace {

constexpr int kEchoSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEchoSignalCount = sizeof kEchoSignals / sizeof kEchoSignals[0];

// The settings to put back, reachable from the signal handler; only written while no
// handler of ours is installed.
int gEchoFd = -1;
struct termios gEchoSaved;
volatile sig_atomic_t gEchoArmed = 0;
struct sigaction gEchoOld[kEchoSignalCount];
bool gEchoHooked[kEchoSignalCount];

// Only async-signal-safe calls: put the terminal back, then let the signal do what it
// would have done without us.
void restoreEchoAndReraise(int sig) {
  if (gEchoArmed) ::tcsetattr(gEchoFd, TCSANOW, &gEchoSaved);
  for (size_t i = 0; i < kEchoSignalCount; ++i)
    if (kEchoSignals[i] == sig) ::sigaction(sig, &gEchoOld[i], nullptr);
  ::raise(sig);
}

}  // namespace

EchoOff::EchoOff(int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return;
  gEchoFd = fd;
  gEchoSaved = t;
  for (size_t i = 0; i < kEchoSignalCount; ++i) {
    gEchoHooked[i] = false;
    struct sigaction old;
    if (::sigaction(kEchoSignals[i], nullptr, &old) != 0) continue;
    // A signal the process ignores cannot end it; leave it alone.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndReraise;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(kEchoSignals[i], &sa, &gEchoOld[i]) == 0) gEchoHooked[i] = true;
  }
  gEchoArmed = 1;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ECHONL | ICANON | ISIG;
  t.c_iflag |= ICRNL;
  active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  if (!active_) gEchoArmed = 0;
}

EchoOff::~EchoOff() {
  if (gEchoFd < 0) return;
  if (active_) ::tcsetattr(gEchoFd, TCSANOW, &gEchoSaved);
  gEchoArmed = 0;
  for (size_t i = 0; i < kEchoSignalCount; ++i)
    if (gEchoHooked[i]) ::sigaction(kEchoSignals[i], &gEchoOld[i], nullptr);
  gEchoFd = -1;
}

}  // namespace os
