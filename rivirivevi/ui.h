// The display: every report a tunnel run makes goes through the one `ui` of the process,
// either as a live terminal display or, with --json, as one JSON object per line for a
// supervising program. The diagnostic log is in diag.h, the classification of fatal
// errors in classify.h, the spinner in spinner.h.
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
#include "rivirivevi/spinner.h"

namespace rivirivevi {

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
  std::string colored(std::string_view code, std::string_view text) const;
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

}  // namespace rivirivevi
