#include "platform/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/base/format.h"
#include "platform/os/browser.h"
#include "platform/os/stdio.h"
#include "platform/os/task.h"

extern char** environ;

namespace os {

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

// The program's path: argv[0] itself when it holds a slash, else found on $PATH.
base::Result<std::string> Resolve(const std::string& name) {
  if (name.empty()) return base::New("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  std::string path = LookPath(name);
  if (path.empty()) return base::Errorf("exec: %q: executable file not found in $PATH", name);
  return path;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Our own ignored SIGPIPE and blocked signals would otherwise carry over.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
};

base::Result<pid_t> SpawnWith(const std::vector<std::string>& argv, SpawnSetup& s, short flags) {
  auto [path, err] = Resolve(argv.empty() ? std::string() : argv[0]);
  if (err) return err;
  posix_spawnattr_setflags(&s.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &s.fa, &s.attr, cargv.data(), environ);
  if (rc != 0) return base::Errorf("fork/exec %s: %w", path, base::SysError("posix_spawn", rc));
  return pid;
}

base::Error ExitResult(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::MakeError<ExitError>(status);
}

#ifdef __linux__
// A process as /proc shows it. The start time tells a process from a later one that got
// its recycled id.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;
};

std::optional<ProcEntry> ReadStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<size_t>(n));
  // "PID (NAME) STATE PPID ... STARTTIME ...": the name may hold blanks and parentheses,
  // so the fields are counted from the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string rest(stat.substr(close + 1));
  ProcEntry e;
  e.pid = pid;
  char* p = rest.data();
  for (int field = 0; field <= 19; ++field) {  // 0: state, 1: parent, 19: start time
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    if (field == 1) e.ppid = static_cast<pid_t>(std::strtol(p, nullptr, 10));
    if (field == 19) e.start = std::strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  return e;
}

// The processes that root started, and those they started in turn, found by their
// parents in one pass over /proc; children come before their parents.
std::vector<ProcEntry> Descendants(pid_t root) {
  std::multimap<pid_t, ProcEntry> byParent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* de = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(de->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      if (auto e = ReadStat(static_cast<pid_t>(pid))) byParent.emplace(e->ppid, *e);
    }
    ::closedir(d);
  }
  std::vector<ProcEntry> out;  // level by level from root
  std::vector<pid_t> level = {root};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      auto [b, e] = byParent.equal_range(parent);
      for (auto it = b; it != e; ++it) {
        out.push_back(it->second);
        next.push_back(it->second.pid);
      }
    }
    level = std::move(next);
  }
  return {out.rbegin(), out.rend()};
}

// Sends sig to e when it is still the process that was seen, not a later one that reuses
// its id. A pidfd pins the process between the check and the signal; without one (an old
// kernel, a sandbox that filters it) the check still narrows the window to a moment.
void SignalIfSame(const ProcEntry& e, int sig) {
  // Through syscall(): Debian 12's <sys/pidfd.h> lacks C linkage for C++.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
  if (fd < 0 && errno == ESRCH) return;
  auto now = ReadStat(e.pid);
  if (now && now->start == e.start) {
    if (fd >= 0) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    else ::kill(e.pid, sig);
  }
  if (fd >= 0) ::close(fd);
}

// A wrapper (npm run dev, a shell script) that shares our process group would otherwise
// take the signal alone and leave the server it started holding the port. Children go
// first, as a wrapper that outlived them would hand its own to init. A second scan catches
// what was forked while the first was being signalled.
void SignalDescendants(pid_t root, int sig) {
  std::set<std::pair<pid_t, unsigned long long>> sent;
  for (int pass = 0; pass < 2; ++pass)
    for (const ProcEntry& e : Descendants(root))
      if (sent.emplace(e.pid, e.start).second) SignalIfSame(e, sig);
}
#else
// Without /proc only the program itself is reached.
void SignalDescendants(pid_t, int) {}
#endif

}  // namespace

std::string ExitError::Message() const {
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal: " + SignalName(WTERMSIG(status_));
  return "exit status unknown";
}

int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
int ExitError::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

struct Process::State {
  pid_t pid = 0;
  bool ownGroup = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool reaped = false;  // under mu; from then on pid may belong to someone else
  base::Error result;    // under mu, once reaped
};

base::Result<std::shared_ptr<Process>> Process::Start(const std::vector<std::string>& argv, ProcessOptions opts) {
  SpawnSetup s;
  short flags = 0;
  if (opts.ownProcessGroup) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  auto [pid, err] = SpawnWith(argv, s, flags);
  if (err) return err;

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->ownGroup = opts.ownProcessGroup;
  SpawnDetached("command-wait", [st, onExit = std::move(opts.onExit)] {
    // Wait without reaping first, so Signal never races a reaped (and recycled) pid:
    // the reap happens under the lock that Signal takes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    base::Error result;
    {
      std::lock_guard lk(st->mu);
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
      }
      result = r < 0 ? base::Errorf("wait: %w", base::SysError("waitpid", errno)) : ExitResult(status);
      st->reaped = true;
      st->result = result;
    }
    st->cv.notify_all();
    if (onExit) onExit(result);
  }, {64 * 1024});
  return std::shared_ptr<Process>(new Process(st));
}

pid_t Process::Pid() const { return st_->pid; }
bool Process::OwnGroup() const { return st_->ownGroup; }

base::Error Process::Signal(int sig) {
  std::lock_guard lk(st_->mu);
  if (st_->reaped) return base::New("os: process already finished");
  if (!st_->ownGroup) SignalDescendants(st_->pid, sig);
  // Unreaped, the program's id is still its own (a zombie at worst) while we hold mu.
  pid_t target = st_->ownGroup ? -st_->pid : st_->pid;
  if (::kill(target, sig) != 0) return base::SysError("kill", errno);
  return {};
}

base::Error Process::Kill() { return Signal(SIGKILL); }

base::Error Process::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->reaped; });
  return st_->result;
}

bool Process::Exited() const {
  std::lock_guard lk(st_->mu);
  return st_->reaped;
}

bool StdinIsForegroundTerminal() {
  if (!::isatty(0)) return false;
  pid_t fg = ::tcgetpgrp(0);
  return fg >= 0 && fg == ::getpgrp();
}

base::Result<std::string> Output(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  auto [pid, err] = SpawnWith(argv, s, 0);
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return err;
  }
  std::string out;
  FDReader pipeOut(fds[0]);
  base::Error readErr = base::ReadAll(pipeOut, out);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (readErr) return readErr;
  if (base::Error e = ExitResult(status)) return e;
  return out;
}

}  // namespace os
