/*
 * Turns the events of a run into text or JSON records and serialises them onto one writer. Event
 * methods check cfg_.jsonMode first: records go straight to writeOut, while terminal text is put
 * together with the transient_ and waiting_ flags, which mu_ guards. Locks nest in one order, mu_
 * and then outMu_. Since mu_ is not recursive, methods that lock it themselves, such as
 * stopSpinner and writeLine, have to be called without it. A fatal report goes through finish,
 * which sets closed_ and ends the process. newUI has to run before display.
 */
#include "rivirivevi/ui.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/encoding/text.h"
#include "platform/os/env.h"
#include "platform/os/stdio.h"
#include "platform/os/term.h"
#include "rivirivevi/classify.h"
#include "rivirivevi/diag.h"
#include "rivirivevi/displaytext.h"

namespace rivirivevi {

using namespace std::chrono_literals;

// --- colours and the terminal ----------------------------------------------------------

bool colorEnabled(bool noColor, bool tty) {
  if (noColor || os::LookupEnv("NO_COLOR")) return false;
  if (os::LookupEnv("FORCE_COLOR")) return true;
  if (os::Getenv("TERM") == "dumb") return false;
  return tty;
}

std::optional<int> termSize(int fd) { return os::TerminalColumns(fd); }

// --- ui --------------------------------------------------------------------------------

struct ui::statusJSON {
  // Stays an aggregate so that callers can name just the fields they need, as in {.state =
  // "connecting"}. Fields left empty, zero or false are omitted from the record by status.
  std::string state{};
  int attempt = 0;
  std::string hostname{}, url{}, forwardTo{}, portalURL{};
  bool temporary = false, passwordProtected = false;
};

// cfg_ is declared before out_, so it is already filled when out_ is bound from it. A writer
// passed in cfg.out stays owned by the caller and must outlive this object.
ui::ui(uiConfig cfg) : cfg_(std::move(cfg)), out_(cfg_.out ? *cfg_.out : os::Stdout()) {}

ui::~ui() { stopSpinner(); }

os::WallTime ui::now() const { return cfg_.now ? cfg_.now() : std::chrono::system_clock::now(); }

// The closing reset ends every attribute, so text that already holds a coloured part loses the
// outer colour after that part.
std::string ui::colored(std::string_view code, std::string_view text) const {
  if (!cfg_.color) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

// Checks closed_ under the same lock that finish holds while it writes, so no text passed here can
// land after the final report.
void ui::writeOut(std::string_view s) {
  std::lock_guard lk(outMu_);
  if (closed_) return;
  base::WriteString(out_, s);
}

void ui::finish(const std::string& report, int status) {
  {
    std::unique_lock lk(outMu_);
    if (closed_) {
      // Another task is already ending the process with its own report.
      std::condition_variable never;
      // The wait releases outMu_, so tasks still calling writeOut can get in and have their text
      // dropped. The loop absorbs spurious wakeups; this call must not return.
      for (;;) never.wait(lk);
    }
    base::WriteString(out_, report);
    closed_ = true;
  }
  // Runs after outMu_ is released, so an exit hook may still reach writeOut. If the hook returns,
  // os::Exit ends the process anyway.
  if (cfg_.exit) cfg_.exit(status);
  os::Exit(status);
}

void ui::jsonLine(const std::string& record) { writeOut(record + "\n"); }

void ui::status(const statusJSON& s) {
  encoding::JSONObject o;
  o.Str("ts", os::RFC3339(now())).Str("event", "status").Str("state", s.state);
  if (s.attempt != 0) o.Int("attempt", s.attempt);
  if (!s.hostname.empty()) o.Str("hostname", s.hostname);
  if (!s.url.empty()) o.Str("url", s.url);
  if (!s.forwardTo.empty()) o.Str("forward_to", s.forwardTo);
  if (!s.portalURL.empty()) o.Str("portal_url", s.portalURL);
  if (s.temporary) o.Bool("temporary", true);
  if (s.passwordProtected) o.Bool("password_protected", true);
  jsonLine(o.Done());
}

void ui::onlineStatus(const onlineInfo& o) {
  statusJSON s;
  s.state = "online";
  s.hostname = o.hostname;
  s.url = o.url;
  s.forwardTo = o.forwardTo;
  s.portalURL = o.portalURL;
  s.temporary = o.temporary;
  s.passwordProtected = o.gated;
  status(s);
}

// Adds the clearing sequence to the caller's buffer instead of writing it, so the old text
// disappears in the same write that brings the new text.
void ui::clearTransientLocked(std::string& buf) {
  if (transient_ && cfg_.tty) buf += kClearLine;
  transient_ = false;
  waiting_ = false;
}

void ui::lineLocked(std::string& buf, std::string_view text) {
  buf += "  ";
  buf += text;
  buf += '\n';
}

void ui::writeLine(std::string_view text) {
  std::lock_guard lk(mu_);
  std::string buf;
  clearTransientLocked(buf);
  lineLocked(buf, text);
  writeOut(buf);
}

// The caller holds mu_ and has already stopped any earlier spinner. transient_ makes the next line
// written clear the spinner's line first.
void ui::startSpinnerLocked(std::string label) {
  // A spinner exists only on a terminal; its first frame clears the line itself.
  transient_ = true;
  waiting_ = false;
  spin_ = newSpinner(out_, cfg_.color, std::move(label));
}

void ui::stopSpinner() {
  std::unique_ptr<spinner> s;
  {
    std::lock_guard lk(mu_);
    // Moving the pointer out under the lock means that of several callers one gets the spinner and
    // the others find null and return. That also makes the call harmless when nothing is spinning,
    // as in the destructor.
    s = std::move(spin_);
  }
  if (!s) return;
  // Stopped without holding mu_, so other reports are not held up meanwhile. The line is cleared
  // afterwards, because a frame drawn after the clearing would stay on the screen.
  s->stop();
  std::lock_guard lk(mu_);
  if (cfg_.tty) writeOut(kClearLine);
  transient_ = false;
  waiting_ = false;
}

void ui::progress(std::string label) {
  // Has to come before the lock below, because stopSpinner takes mu_ itself.
  stopSpinner();
  std::lock_guard lk(mu_);
  if (cfg_.tty) return startSpinnerLocked(std::move(label));
  std::string buf;
  clearTransientLocked(buf);
  lineLocked(buf, label);
  writeOut(buf);
}

void ui::connecting() {
  if (cfg_.jsonMode) return status({.state = "connecting"});
  progress("Connecting…");
}

void ui::waitingForService(int port) {
  if (cfg_.jsonMode) return status({.state = "waiting_for_service"});
  stopSpinner();
  std::lock_guard lk(mu_);
  std::string buf;
  clearTransientLocked(buf);
  lineLocked(buf, colored(kYellow, base::Sprintf("Nothing is listening on localhost:%d yet", port)));
  if (!cfg_.tty) lineLocked(buf, "Waiting for it to start…");
  writeOut(buf);
  // Started after the write, so the yellow line stays on the screen and the spinner runs on the
  // line below it. Without a terminal the same label was added above as a plain second line.
  if (cfg_.tty) startSpinnerLocked("Waiting for it to start…");
}

void ui::verifyingDNS() {
  if (cfg_.jsonMode) return status({.state = "verifying_dns"});
  progress("Verifying DNS…");
}

void ui::dnsVerifyTimedOut() {
  // JSON mode emits no record for the timeout; the last state reported stays in force until
  // another status follows.
  if (cfg_.jsonMode) return;
  stopSpinner();
  writeLine(colored(kYellow, "⚠ DNS hasn't finished propagating yet — continuing anyway"));
}

std::string ui::requestsRule() const {
  // The heading "─── Requests " fills 13 columns, hence the lower bound and the loop's start.
  // Width 100 gives l = 60 and 47 more dashes; width 40 gives 38 and 25 more. Columns are counted
  // because one dash takes several bytes in UTF-8.
  int l = std::max(13, std::min(cfg_.width - 2, 60));
  std::string rule = "─── Requests ";
  for (int i = 13; i < l; ++i) rule += "─";
  return rule;
}

void ui::online(const onlineInfo& o) {
  if (cfg_.jsonMode) return onlineStatus(o);
  stopSpinner();
  std::lock_guard lk(mu_);
  std::string b;
  clearTransientLocked(b);
  b += "  " + colored(kBold, "Velmor") + "   " + colored(kGreen, "● Online") + "\n";
  b += "\n";
  b += base::Sprintf("  %-12s %s  %s  %s\n", "Forwarding", colored(kBoldCyan, o.url), colored(kGrey, "→"), o.forwardTo);
  if (o.gated) b += base::Sprintf("  %-12s %s\n", "Password", "on — visitors must enter it first");
  if (!o.portalURL.empty()) b += base::Sprintf("  %-12s %s\n", "Portal", colored(kGrey, portalHuman(o.portalURL)));
  if (o.temporary) {
    b += "\n";
    lineLocked(b, colored(kYellow, "Temporary URL — it changes every time you restart velmor."));
    // The advice follows what the user still lacks: first a login, then an endpoint, with its
    // address named when endpointsURL is known.
    std::string keep = !o.signedIn ? "Keep a permanent URL: velmor auth login"
                       : o.endpointsURL.empty()
                           ? "Keep a permanent URL: create one, then pass --hostname"
                           : "Keep a permanent URL: create one at " + o.endpointsURL + ", then pass --hostname";
    lineLocked(b, colored(kYellow, keep));
  }
  b += "\n";
  lineLocked(b, colored(kGrey, "Press Ctrl+C to stop"));
  b += "\n";
  lineLocked(b, colored(kGrey, requestsRule()));
  if (cfg_.tty) {
    // No newline here: the cursor stays on this line so that the next output can replace it.
    // waiting_ singles out this text from other transient text, and request clears the line when
    // it is set.
    b += "  " + colored(kGrey, "waiting for traffic…");
    transient_ = true;
    waiting_ = true;
  } else {
    lineLocked(b, colored(kGrey, "waiting for traffic…"));
  }
  writeOut(b);
}

void ui::reconnecting(int attempt) {
  if (cfg_.jsonMode) return status({.state = "reconnecting", .attempt = attempt});
  std::string text = base::Sprintf("⟳ Reconnecting… (attempt %d)", attempt);
  std::lock_guard lk(mu_);
  std::string b;
  clearTransientLocked(b);
  if (cfg_.tty) {
    // Replaced in place by whatever is reported next.
    b += "  " + colored(kYellow, text);
    transient_ = true;
  } else {
    lineLocked(b, text);
  }
  writeOut(b);
}

void ui::reconnectFailed(int attempt, std::string_view reason) {
  if (cfg_.jsonMode) {
    encoding::JSONObject o;
    o.Str("ts", os::RFC3339(now()))
        .Str("event", "reconnect_attempt_failed")
        .Int("attempt", attempt)
        .Str("reason", reason);
    return jsonLine(o.Done());
  }
  writeLine(colored(kRed, base::Sprintf("✗ Attempt %d failed — %s", attempt, reason)));
}

void ui::reconnected(const onlineInfo& o) {
  // JSON mode repeats the full "online" record, so a reader needs no separate state for a
  // recovered tunnel.
  if (cfg_.jsonMode) return onlineStatus(o);
  writeLine(colored(kGreen, "● Reconnected"));
}

// Fits one request into cfg_.width columns by dropping the latency first, then the clock, and
// giving the path what is left. With a method of up to four letters, both show from 42 columns,
// the clock alone from 34 to 41, and neither below that.
std::string ui::formatRequestLine(os::WallTime ts, std::string_view method, std::string_view path, int status,
                                  std::chrono::nanoseconds duration) const {
  const int w = cfg_.width;
  std::string m = encoding::ToUpper(method);
  const int mw = std::max<int>(4, static_cast<int>(m.size()));
  const bool showLatency = w - mw - 28 >= 10;
  const int h = w - mw - 20 - (showLatency ? 8 : 0);
  const bool showTime = h >= 10;
  // Subtracts indent, clock, method, status, latency and gaps. For GET at width 100, mw is 4 and p
  // = 100 - 17 - 11 - 4 = 68; at width 40 the latency is gone and p = 40 - 17 - 3 - 4 = 16. A
  // longer method takes its extra columns from the path.
  int p = w - (showTime ? mw + 13 : mw + 2) - (showLatency ? 11 : 3) - 4;
  // Keeps p - 1 positive for the unsigned arithmetic below; on a very narrow terminal the line
  // runs past the width instead.
  if (p < 6) p = 6;

  std::string shown(path);
  size_t n = runeCount(path);
  if (n > static_cast<size_t>(p)) {
    // Head and tail add up to p - 1, leaving one column for the joint: p = 68 gives 33 and 34.
    size_t head = static_cast<size_t>(p - 1) / 2;
    shown = shortenMiddle(path, n, head, static_cast<size_t>(p - 1) - head);
  }

  // Padded before it is coloured, because the escape sequences would otherwise count towards the
  // field width. The latency below is handled the same way.
  std::string code = base::Sprintf("%3d", status);
  switch (status / 100) {
    case 2: code = colored(kGreen, code); break;
    case 3: code = colored(kCyan, code); break;
    case 4: code = colored(kYellow, code); break;
    case 5: code = colored(kRed, code); break;
    default: break;
  }

  std::string line = "  ";
  if (showTime) line += colored(kGrey, os::ClockTime(ts)) + "   ";
  line += padRight(m, static_cast<size_t>(mw));
  line += "  ";
  line += padRight(shown, static_cast<size_t>(p));
  line += "  ";
  line += code;
  if (showLatency) line += "   " + colored(kGrey, leftPad(formatLatency(duration), 5));
  return line;
}

void ui::request(os::WallTime ts, std::string_view method, std::string_view path, int status,
                 std::chrono::nanoseconds duration, std::string_view remoteIP) {
  if (cfg_.jsonMode) {
    encoding::JSONObject o;
    o.Str("ts", os::RFC3339(ts))
        .Str("event", "request")
        .Str("method", method)
        .Str("path", path)
        .Int("status", status)
        .Int("duration_ms", duration.count() / 1'000'000);
    if (!remoteIP.empty()) o.Str("remote_ip", remoteIP);
    return jsonLine(o.Done());
  }
  // Formatting reads nothing but cfg_ and the arguments, so it is done before taking mu_ and
  // concurrent requests queue just for the write.
  std::string line = formatRequestLine(ts, method, path, status, duration);
  line += '\n';
  std::lock_guard lk(mu_);
  if (waiting_ && cfg_.tty) {
    line.insert(0, kClearLine);
    transient_ = false;
    waiting_ = false;
  }
  writeOut(line);
}

void ui::disconnected(std::string_view hostname) {
  if (cfg_.jsonMode) return status({.state = "disconnected"});
  stopSpinner();
  writeLine(colored(kGreen, base::Sprintf("✓ Disconnected — %s released", shortID(hostname))));
}

std::string ui::portalHuman(std::string_view link) const {
  std::string_view s = trimScheme(link);
  // The 15 columns are the indent, the 12-column label and the space that online prints before the
  // link. At width 100, a link over 85 columns is cut to 42 + 42 plus one for the joint. The max >
  // 4 test also keeps a negative value from being cast to a huge unsigned one.
  const int max = cfg_.width - 15;
  size_t n = runeCount(s);
  if (max > 4 && n > static_cast<size_t>(max)) {
    size_t head = static_cast<size_t>(cfg_.width - 16) / 2;
    return shortenMiddle(s, n, head, static_cast<size_t>(cfg_.width - 16) - head);
  }
  return std::string(s);
}

void ui::fatal(std::string_view code, std::string_view message, std::string_view hint, int status) {
  if (cfg_.jsonMode) {
    encoding::JSONObject o;
    o.Str("ts", os::RFC3339(now())).Str("event", "error").Str("code", code).Str("message", message);
    if (!hint.empty()) o.Str("hint", hint);
    // Goes through finish, not jsonLine, so that writing the record and closing the output happen
    // under one lock. No spinner needs stopping, since none is started in JSON mode.
    finish(o.Done() + "\n", status);
  }
  // The spinner holds out_ itself, so closed_ would not hold back its frames; it has to end before
  // the report is written.
  stopSpinner();
  std::string b;
  {
    std::lock_guard lk(mu_);
    clearTransientLocked(b);
    lineLocked(b, colored(kRed, "✗ " + std::string(message)));
    if (!hint.empty()) b += "    " + colored(kGrey, hint) + "\n";
  }
  // Called after mu_ is released: finish does not return, so a lock still held here would block
  // other reports for good.
  finish(b, status);
}

void ui::fatalFromError(const base::Error& err) {
  // Logged first, because fatal does not return.
  diag("fatal: %v", err);
  fatalReport r = classifyFatal(err);
  fatal(r.code, r.message, r.hint, r.status);
}

// --- the process's display -------------------------------------------------------------

namespace {
std::once_flag gUIOnce;
ui* gUI = nullptr;  // never destroyed: tasks may report while the process exits
}  // namespace

// Arguments of later calls are ignored; the first call fixes the mode, width and colour.
ui& newUI(bool json, bool noColor) {
  std::call_once(gUIOnce, [&] {
    uiConfig cfg;
    std::optional<int> cols = termSize(1);
    cfg.jsonMode = json;
    // JSON mode counts as no terminal even on one, which keeps escape sequences out of the
    // records. Colour is likewise off there, even with FORCE_COLOR set.
    cfg.tty = cols.has_value() && !json;
    // 100 stands in when output is no terminal or the terminal reports a width below 1.
    cfg.width = cols && *cols >= 1 ? *cols : 100;
    cfg.color = colorEnabled(noColor, cfg.tty) && !json;
    gUI = std::make_unique<ui>(std::move(cfg)).release();
  });
  return *gUI;
}

ui& display() {
  if (!gUI) {
    std::fprintf(stderr, "internal error: the display is used before it exists\n");
    os::Exit(1);
  }
  return *gUI;
}

}  // namespace rivirivevi
