// The display: every report a tunnel run makes goes through the one `ui` of the process,
// either as a live terminal display or, with --json, as one JSON object per line for a
// supervising program. Also the diagnostic log (--debug) and the classification of fatal
// errors into the exit codes the application reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/net/conn.h"
#include "platform/base/error.h"
#include "platform/os/task.h"
#include "platform/os/timefmt.h"

namespace rivirivevi {

// --- diagnostic log ------------------------------------------------------------------
// Lines go to w ("2006/01/02 15:04:05 text\n", one write each); null discards them.
// main passes standard error with --debug, null without.
void setDiagnostics(base::Writer* w);
bool diagnosticsEnabled();
void diagLine(std::string_view text);
template <class... A>
void diag(std::string_view format, const A&... args) {
  if (diagnosticsEnabled()) diagLine(base::Sprintf(format, args...));
}

// The conduit's notice at the head of a stream (wire::StreamMsg's severity and text):
// a diagnostic "[WARNING] text", nothing for severity 0 or an empty text.
void displayStreamMsg(uint8_t severity, std::string_view text);

// --- colours ---------------------------------------------------------------------------
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kCyan = "36";
inline constexpr std::string_view kBoldCyan = "36;1";
inline constexpr std::string_view kGrey = "90";

// NO_COLOR / --no-color, then FORCE_COLOR, then TERM=dumb, else whether output is a tty.
bool colorEnabled(bool noColor, bool tty);
// Columns of the terminal on fd; none when fd is not a terminal.
std::optional<int> termSize(int fd);

// --- small text helpers ------------------------------------------------------------------
// "87ms" below a second, "1.5s" from there.
std::string formatLatency(std::chrono::nanoseconds d);
// Without "https://" or "http://" and everything from the first "/".
std::string hostOf(std::string_view url);
// The first label of a hostname; the whole name when it has no "." or starts with one.
std::string shortID(std::string_view hostname);
// The text before the first line end, without surrounding white space.
std::string firstLine(std::string_view text);
// Padding to n characters (code points); longer texts come back unchanged.
std::string padRight(std::string_view s, size_t n);
std::string leftPad(std::string_view s, size_t n);
// Code points in s; each invalid byte counts as one.
size_t runeCount(std::string_view s);

// --- error classification ------------------------------------------------------------
struct fatalReport {
  std::string code, message, hint;
  int status = 1;
};
bool isAuthError(const base::Error& err);
bool isUnreachableError(const base::Error& err);
// What the user is told about err: "endpoint_limit" 11, "auth_failed" 12,
// "conduit_unreachable" 13, else "internal" 1 with the error's first line.
fatalReport classifyFatal(const base::Error& err);
// The short "reason" of a failed reconnection attempt.
std::string reconnectFailureReason(const base::Error& err);

// --- the display ---------------------------------------------------------------------
// The values the online block and the "online" event show.
struct onlineInfo {
  std::string hostname;
  std::string url;        // "https://" + hostname
  std::string forwardTo;  // "localhost:" + port
  std::string portalURL;  // the tunnel's portal page; may be empty
  bool temporary = false;  // no --hostname
  bool signedIn = false;   // an API key is present
  bool gated = false;      // the password gate runs
  std::string endpointsURL;  // portal address + "/endpoints"; may be empty
};

// How a display is set up; newUI fills it from the process, tests set it directly.
struct uiConfig {
  bool jsonMode = false;
  bool tty = false;
  bool color = false;
  int width = 100;
  base::Writer* out = nullptr;                 // null: standard output
  std::function<os::WallTime()> now;          // null: the system clock
  std::function<void(int status)> exit;       // null: end the process (os::Exit)
};

class spinner;

class ui {
 public:
  explicit ui(uiConfig cfg);
  ~ui();
  ui(const ui&) = delete;
  ui& operator=(const ui&) = delete;

  void connecting();
  void waitingForService(int port);
  void stopSpinner();
  void verifyingDNS();
  void dnsVerifyTimedOut();
  void online(const onlineInfo& o);
  void reconnecting(int attempt);
  void reconnectFailed(int attempt, std::string_view reason);
  void reconnected(const onlineInfo& o);
  // Safe from many tasks at once (one per visitor stream).
  void request(os::WallTime ts, std::string_view method, std::string_view path, int status,
               std::chrono::nanoseconds duration, std::string_view remoteIP);
  void disconnected(std::string_view hostname);
  // The final report, then the exit with status. The report is the last output of the
  // process: anything other tasks try to show afterwards is dropped.
  [[noreturn]] void fatal(std::string_view code, std::string_view message, std::string_view hint, int status);
  [[noreturn]] void fatalFromError(const base::Error& err);

  bool jsonMode() const { return cfg_.jsonMode; }
  bool tty() const { return cfg_.tty; }
  bool color() const { return cfg_.color; }
  int width() const { return cfg_.width; }

  // text wrapped in the colour sequence when colour is on.
  std::string c(std::string_view code, std::string_view text) const;
  std::string formatRequestLine(os::WallTime ts, std::string_view method, std::string_view path, int status,
                                std::chrono::nanoseconds duration) const;
  std::string portalHuman(std::string_view link) const;
  std::string requestsRule() const;

 private:
  struct statusJSON;
  void writeOut(std::string_view s);
  void jsonLine(const std::string& record);
  void status(const statusJSON& s);
  void onlineStatus(const onlineInfo& o);
  // Under mu_: the line-clearing sequence when the cursor's line holds transient text.
  void clearTransientLocked(std::string& buf);
  void startSpinnerLocked(std::string label);
  // A step shown until the next report: a spinner on a terminal, else a line.
  void progress(std::string label);
  void lineLocked(std::string& buf, std::string_view text);
  void writeLine(std::string_view text);
  [[noreturn]] void finish(const std::string& report, int status);
  os::WallTime now() const;

  uiConfig cfg_;
  base::Writer& out_;
  std::mutex mu_;  // terminal output and the flags below
  std::unique_ptr<spinner> spin_;
  bool transient_ = false;
  bool waiting_ = false;
  std::mutex outMu_;  // one write at a time; guards closed_
  bool closed_ = false;
};

// Creates the display of this process (the first call does; later calls return it).
ui& newUI(bool json, bool noColor);
// The display of this process. Only valid after newUI.
ui& display();

// The spinner of a waiting display: a Braille frame every 80 ms on the cursor's line.
class spinner {
 public:
  spinner(base::Writer& out, bool color, std::string label);
  ~spinner();
  // Raises stop and waits until the task has drawn its last frame.
  void stop();

 private:
  void run();
  void draw(size_t frame);

  base::Writer& out_;
  bool color_;
  std::string label_;
  os::StopSignal stop_;
  os::Task task_;
};
std::unique_ptr<spinner> newSpinner(base::Writer& out, bool color, std::string label);

}  // namespace rivirivevi
