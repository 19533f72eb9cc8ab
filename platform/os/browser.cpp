/*
 * Hands a web address to the desktop's opener as a separate process. OpenBrowser checks the
 * scheme, has LookPath turn the bare name from BrowserOpener into an absolute path, spawns the
 * tool with a fresh signal state and leaves its exit status to a background task. An error
 * therefore covers only the steps up to the spawn; a tool that starts and then fails goes
 * unreported.
 */
#include "platform/os/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/os/env.h"
#include "platform/os/task.h"

extern char** environ;

namespace os {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a program counts. The regular-file test is needed because
  // access with X_OK also succeeds on a folder that may be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view BrowserOpener() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

std::string LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // With "/a:/b" the entries start at 0 and 3; the next start, 6, lies past the size of 5 and
    // ends the loop.
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string candidate = (dir == "/" ? "" : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

base::Error OpenBrowser(const std::string& url) {
  if (!encoding::HasPrefixFold(url, "https://") && !encoding::HasPrefixFold(url, "http://"))
    return base::Errorf("open browser: not a web address: %q", url);
  std::string opener(BrowserOpener());
  std::string path = LookPath(opener);
  if (path.empty()) return base::Errorf("open browser: %s not found in $PATH", opener);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener must not compete with us for the terminal's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Our ignored SIGPIPE and any blocked signals would otherwise carry over to the tool.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = {path.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Errorf("open browser: start %s: %w", path, base::SysError("posix_spawn", rc));

  // Unless someone waits for it, the finished child stays a zombie. The task holds its own copy of
  // pid, since OpenBrowser returns without waiting.
  SpawnDetached("browser-reap", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }, {64 * 1024});
  return {};
}

}  // namespace os
