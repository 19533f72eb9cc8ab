#include "rivirivevi/ui.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/os/env.h"
#include "platform/os/stdio.h"
#include "platform/os/term.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport.h"

namespace rivirivevi {

using namespace std::chrono_literals;

// --- diagnostic log ------------------------------------------------------------------

namespace {
std::atomic<base::Writer*> gDiag{nullptr};
}

void setDiagnostics(base::Writer* w) { gDiag.store(w); }
bool diagnosticsEnabled() { return gDiag.load() != nullptr; }

void diagLine(std::string_view text) {
  base::Writer* w = gDiag.load();
  if (!w) return;
  std::string line = os::LogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  base::WriteString(*w, line);
}

void displayStreamMsg(uint8_t severity, std::string_view text) {
  if (severity == 0 || text.empty()) return;
  const char* name = severity == 1 ? "INFO" : severity == 2 ? "WARNING" : severity == 3 ? "ERROR" : "NOTICE";
  diag("[%s] %s", name, text);
}

// --- colours and the terminal ----------------------------------------------------------

bool colorEnabled(bool noColor, bool tty) {
  if (noColor || os::LookupEnv("NO_COLOR")) return false;
  if (os::LookupEnv("FORCE_COLOR")) return true;
  if (os::Getenv("TERM") == "dumb") return false;
  return tty;
}

std::optional<int> termSize(int fd) { return os::TerminalColumns(fd); }

// --- text helpers ----------------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
size_t runeLenAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 1;
  return n;
}

// Byte offset of the code point with index k (s.size() when k is past the end).
size_t offsetOfRune(std::string_view s, size_t k) {
  size_t i = 0;
  while (k > 0 && i < s.size()) {
    i += runeLenAt(s, i);
    --k;
  }
  return i;
}

// first + "…" + last, counted in code points; n is the number of code points kept.
std::string shortenMiddle(std::string_view s, size_t total, size_t head, size_t tail) {
  std::string out(s.substr(0, offsetOfRune(s, head)));
  out += "…";
  out += s.substr(offsetOfRune(s, total - tail));
  return out;
}

bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = s[i];
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  size_t n = runeLenAt(s, i);
  if (n == 1) return false;
  std::string_view r = s.substr(i, n);
  static const std::string_view kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                             "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                             "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                             "\u3000"};
  for (std::string_view sp : kSpaces)
    if (r == sp) {
      len = n;
      return true;
    }
  return false;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0, len;
  while (start < s.size() && isSpaceAt(s, start, len)) start += len;
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    if (isSpaceAt(s, i, len)) {
      i += len;
    } else {
      i += runeLenAt(s, i);
      end = i;
    }
  }
  return std::string(s.substr(start, end - start));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

std::string_view trimScheme(std::string_view s) {
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  return s;
}

}  // namespace

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += runeLenAt(s, i)) ++n;
  return n;
}

std::string padRight(std::string_view s, size_t n) {
  size_t have = runeCount(s);
  std::string out(s);
  if (have < n) out.append(n - have, ' ');
  return out;
}

std::string leftPad(std::string_view s, size_t n) {
  size_t have = runeCount(s);
  std::string out;
  if (have < n) out.assign(n - have, ' ');
  out += s;
  return out;
}

std::string formatLatency(std::chrono::nanoseconds d) {
  int64_t ms = d.count() / 1'000'000;
  if (ms >= 1000) return base::Sprintf("%.1fs", static_cast<double>(d.count()) / 1e9);
  return base::Sprintf("%dms", ms);
}

std::string hostOf(std::string_view url) {
  std::string_view s = trimScheme(url);
  return std::string(s.substr(0, s.find('/')));
}

std::string shortID(std::string_view hostname) {
  size_t dot = hostname.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(hostname);
  return std::string(hostname.substr(0, dot));
}

std::string firstLine(std::string_view text) { return trimSpace(text.substr(0, text.find('\n'))); }

// --- classification --------------------------------------------------------------------

bool isAuthError(const base::Error& err) {
  if (!err) return false;
  std::string m = toLowerASCII(err.Message());
  for (std::string_view w : {"invalid api key", "unauthorized", "http 401", "status 401"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

bool isUnreachableError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, errTransportRefused())) return true;
  if (base::As<net::OpError>(err) || base::IsTimeout(err)) return true;
  std::string m = toLowerASCII(err.Message());
  for (std::string_view w : {"couldn't reach", "connection refused", "no such host", "i/o timeout"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

namespace {
std::string limitDetail(const concurrentLimitError& e) {
  std::string d = firstLine(e.detail);
  return d.empty() ? "account limit reached" : d;
}
}  // namespace

fatalReport classifyFatal(const base::Error& err) {
  if (const auto* lim = base::As<concurrentLimitError>(err)) {
    std::string hint = "Free up an endpoint or upgrade";
    if (std::string host = hostOf(lim->portalURL); !host.empty()) hint += " at " + host + "/endpoints";
    return {"endpoint_limit", "Can't open endpoint — " + limitDetail(*lim), hint, 11};
  }
  if (isAuthError(err))
    return {"auth_failed", "Authentication failed — check your API key",
            "Run `velmor auth login`, or set a valid key with -api-key or VELMOR_API_KEY", 12};
  if (isUnreachableError(err))
    return {"conduit_unreachable", "Can't reach Velmor", "Check your connection and try again", 13};
  return {"internal", firstLine(err.Message()), "", 1};
}

std::string reconnectFailureReason(const base::Error& err) {
  if (const auto* lim = base::As<concurrentLimitError>(err)) return limitDetail(*lim);
  if (isAuthError(err)) return "authentication failed — check your API key";
  return firstLine(err.Message());
}

// --- spinner ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kClearLine = "\x1b[2K\r";
}  // namespace

spinner::spinner(base::Writer& out, bool color, std::string label)
    : out_(out), color_(color), label_(std::move(label)) {
  task_ = os::Spawn("spinner", [this] { run(); }, {64 * 1024});
}

spinner::~spinner() { stop(); }

void spinner::stop() {
  stop_.Stop();
  task_.Join();
}

void spinner::run() {
  size_t frame = 0;
  draw(frame);
  while (!stop_.WaitFor(80ms)) {
    frame = (frame + 1) % std::size(kFrames);
    draw(frame);
  }
}

void spinner::draw(size_t frame) {
  std::string text = "  ";
  text += kFrames[frame];
  text += ' ';
  text += label_;
  if (color_) text = "\x1b[90m" + text + "\x1b[0m";
  base::WriteString(out_, std::string(kClearLine) + text);
}

std::unique_ptr<spinner> newSpinner(base::Writer& out, bool color, std::string label) {
  return std::make_unique<spinner>(out, color, std::move(label));
}

// --- ui --------------------------------------------------------------------------------

struct ui::statusJSON {
  std::string state{};
  int attempt = 0;
  std::string hostname{}, url{}, forwardTo{}, portalURL{};
  bool temporary = false, passwordProtected = false;
};

ui::ui(uiConfig cfg) : cfg_(std::move(cfg)), out_(cfg_.out ? *cfg_.out : os::Stdout()) {}

ui::~ui() { stopSpinner(); }

os::WallTime ui::now() const { return cfg_.now ? cfg_.now() : std::chrono::system_clock::now(); }

std::string ui::c(std::string_view code, std::string_view text) const {
  if (!cfg_.color) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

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
      for (;;) never.wait(lk);
    }
    base::WriteString(out_, report);
    closed_ = true;
  }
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
    s = std::move(spin_);
  }
  if (!s) return;
  s->stop();
  std::lock_guard lk(mu_);
  if (cfg_.tty) writeOut(kClearLine);
  transient_ = false;
  waiting_ = false;
}

void ui::progress(std::string label) {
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
  lineLocked(buf, c(kYellow, base::Sprintf("Nothing is listening on localhost:%d yet", port)));
  if (!cfg_.tty) lineLocked(buf, "Waiting for it to start…");
  writeOut(buf);
  if (cfg_.tty) startSpinnerLocked("Waiting for it to start…");
}

void ui::verifyingDNS() {
  if (cfg_.jsonMode) return status({.state = "verifying_dns"});
  progress("Verifying DNS…");
}

void ui::dnsVerifyTimedOut() {
  if (cfg_.jsonMode) return;
  stopSpinner();
  writeLine(c(kYellow, "⚠ DNS hasn't finished propagating yet — continuing anyway"));
}

std::string ui::requestsRule() const {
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
  b += "  " + c(kBold, "Velmor") + "   " + c(kGreen, "● Online") + "\n";
  b += "\n";
  b += base::Sprintf("  %-12s %s  %s  %s\n", "Forwarding", c(kBoldCyan, o.url), c(kGrey, "→"), o.forwardTo);
  if (o.gated) b += base::Sprintf("  %-12s %s\n", "Password", "on — visitors must enter it first");
  if (!o.portalURL.empty()) b += base::Sprintf("  %-12s %s\n", "Portal", c(kGrey, portalHuman(o.portalURL)));
  if (o.temporary) {
    b += "\n";
    lineLocked(b, c(kYellow, "Temporary URL — it changes every time you restart velmor."));
    std::string keep = !o.signedIn ? "Keep a permanent URL: velmor auth login"
                       : o.endpointsURL.empty()
                           ? "Keep a permanent URL: create one, then pass --hostname"
                           : "Keep a permanent URL: create one at " + o.endpointsURL + ", then pass --hostname";
    lineLocked(b, c(kYellow, keep));
  }
  b += "\n";
  lineLocked(b, c(kGrey, "Press Ctrl+C to stop"));
  b += "\n";
  lineLocked(b, c(kGrey, requestsRule()));
  if (cfg_.tty) {
    b += "  " + c(kGrey, "waiting for traffic…");
    transient_ = true;
    waiting_ = true;
  } else {
    lineLocked(b, c(kGrey, "waiting for traffic…"));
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
    b += "  " + c(kYellow, text);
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
  writeLine(c(kRed, base::Sprintf("✗ Attempt %d failed — %s", attempt, reason)));
}

void ui::reconnected(const onlineInfo& o) {
  if (cfg_.jsonMode) return onlineStatus(o);
  writeLine(c(kGreen, "● Reconnected"));
}

std::string ui::formatRequestLine(os::WallTime ts, std::string_view method, std::string_view path, int status,
                                  std::chrono::nanoseconds duration) const {
  const int w = cfg_.width;
  std::string m = toUpperASCII(method);
  const int mw = std::max<int>(4, static_cast<int>(m.size()));
  const bool showLatency = w - mw - 28 >= 10;
  const int h = w - mw - 20 - (showLatency ? 8 : 0);
  const bool showTime = h >= 10;
  int p = w - (showTime ? mw + 13 : mw + 2) - (showLatency ? 11 : 3) - 4;
  if (p < 6) p = 6;

  std::string shown(path);
  size_t n = runeCount(path);
  if (n > static_cast<size_t>(p)) {
    size_t head = static_cast<size_t>(p - 1) / 2;
    shown = shortenMiddle(path, n, head, static_cast<size_t>(p - 1) - head);
  }

  std::string code = base::Sprintf("%3d", status);
  switch (status / 100) {
    case 2: code = c(kGreen, code); break;
    case 3: code = c(kCyan, code); break;
    case 4: code = c(kYellow, code); break;
    case 5: code = c(kRed, code); break;
    default: break;
  }

  std::string line = "  ";
  if (showTime) line += c(kGrey, os::ClockTime(ts)) + "   ";
  line += padRight(m, static_cast<size_t>(mw));
  line += "  ";
  line += padRight(shown, static_cast<size_t>(p));
  line += "  ";
  line += code;
  if (showLatency) line += "   " + c(kGrey, leftPad(formatLatency(duration), 5));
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
  writeLine(c(kGreen, base::Sprintf("✓ Disconnected — %s released", shortID(hostname))));
}

std::string ui::portalHuman(std::string_view link) const {
  std::string_view s = trimScheme(link);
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
    finish(o.Done() + "\n", status);
  }
  stopSpinner();
  std::string b;
  {
    std::lock_guard lk(mu_);
    clearTransientLocked(b);
    lineLocked(b, c(kRed, "✗ " + std::string(message)));
    if (!hint.empty()) b += "    " + c(kGrey, hint) + "\n";
  }
  finish(b, status);
}

void ui::fatalFromError(const base::Error& err) {
  diag("fatal: %v", err);
  fatalReport r = classifyFatal(err);
  fatal(r.code, r.message, r.hint, r.status);
}

// --- the process's display -------------------------------------------------------------

namespace {
std::once_flag gUIOnce;
ui* gUI = nullptr;  // never destroyed: tasks may report while the process exits
}  // namespace

ui& newUI(bool json, bool noColor) {
  std::call_once(gUIOnce, [&] {
    uiConfig cfg;
    std::optional<int> cols = termSize(1);
    cfg.jsonMode = json;
    cfg.tty = cols.has_value() && !json;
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
