/*
 * Puts a password check in front of a local HTTP service. A request that carries the right cookie
 * or Basic credentials goes on to the reverse proxy; others get the login page or a challenge, and
 * a successful login post sets the cookie and redirects back. The cookie value is computed from
 * the password once, when the gate is built, so no sessions are stored. The state that changes
 * between requests is the list of recent failures, shared by all visitors and guarded by mu.
 */
#include "rivirivevi/password.h"

#include "platform/base/format.h"
#include "platform/http/cookie.h"
#include "platform/net/digest.h"
#include "platform/net/tcp.h"
#include "platform/net/x509.h"
#include "platform/os/task.h"
#include "rivirivevi/fileserver.h"
#include "rivirivevi/templates.h"
#include "rivirivevi/diag.h"

namespace rivirivevi {

namespace {

// 23 bytes. Changing it logs every visitor out, so it stays as it is.
constexpr std::string_view kCookieLabel = "velmor-password-gate-v1";
static_assert(kCookieLabel.size() == 23);

}  // namespace

// The password's hash is the key and the label the message, so a new password invalidates every
// cookie handed out under the old one. The 32-byte result prints as 64 hex digits.
std::string gateCookieValue(std::string_view password) {
  return base::Sprintf("%x", net::HMACSHA256(net::SHA256(password), kCookieLabel));
}

bool basicAuthMatches(const http::Request& r, std::string_view password) {
  auto creds = r.BasicAuth();
  return creds && net::ConstantTimeEqual(creds->password, password);
}

void stripCookie(http::Request& r, std::string_view name) {
  std::vector<http::Cookie> cookies = http::ReadCookies(r.header);
  // Deleted only after the cookies have been read. If the named cookie was the sole one, the
  // request goes on without a "Cookie" field; "a=1; x=2; b=3" with x removed becomes "a=1; b=3".
  r.header.Del("Cookie");
  std::string kept;
  for (const http::Cookie& c : cookies) {
    if (c.name == name) continue;
    if (!kept.empty()) kept += "; ";
    kept += c.name + "=" + c.value;
  }
  if (!kept.empty()) r.header.Set("Cookie", kept);
}

std::string safeNext(std::string_view next) {
  if (next.empty() || next[0] != '/') return "/";
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  // Browsers drop tabs and line ends and read "\" as "/", so "/\t/host" or "/x\..\\host"
  // could still lead elsewhere; such a next is never a path the gate handed out.
  for (unsigned char c : next)
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  return std::string(next);
}

std::string redirectLocation(std::string_view next) {
  std::string_view path = next, query;
  // The query is split off first so that dots and slashes inside it stay untouched. "/a/../b/?q=1"
  // splits into "/a/../b/" and "?q=1"; the path cleans to "/b", gets its slash back and the result
  // is "/b/?q=1".
  if (size_t q = next.find('?'); q != std::string_view::npos) {
    path = next.substr(0, q);
    query = next.substr(q);
  }
  // Also needed after safeNext: "/.//host" passes there, and dropping just the dot segment would
  // leave "//host", which names another site. Cleaning gives "/host".
  std::string out = cleanURLPath(path);
  if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
  out += query;
  return out;
}

std::shared_ptr<passwordGate> newPasswordGate(std::string password, std::string target) {
  auto g = std::make_shared<passwordGate>();
  g->password = std::move(password);
  g->cookieValue = gateCookieValue(g->password);
  g->target = std::move(target);
  g->now = [] { return passwordGate::clock::now(); };

  http::ReverseProxy::Options po;
  po.target = g->target;
  // The service sees the visitor's own Host and X-Forwarded-* fields as they came; only
  // the gate's cookie is taken out.
  po.rewrite = [](http::Request& out) { stripCookie(out, kGateCookieName); };
  // Captures a copy of the target rather than g: the gate owns the proxy and the proxy this
  // handler, so a shared pointer to g would form a cycle and keep the gate alive for good.
  po.errorHandler = [target = g->target](http::ResponseWriter& w, http::Request&, const base::Error& err) {
    diag("password gate: proxy to %s: %v", target, err);
    http::PlainError(w, kGateBadGateway, 502);
  };
  g->proxy = std::make_shared<http::ReverseProxy>(std::move(po));
  return g;
}

void passwordGate::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Comes before the authorization check, since a visitor logging in has no credential yet. Other
  // methods on this path are treated like any other request.
  if (r.url.path == kGateLoginPath && r.method == "POST") {
    login(w, r);
    return;
  }
  if (authorized(r)) {
    // The gate's own credential never reaches the service; any other one does.
    if (r.header.Has("Authorization") && basicAuthMatches(r, password)) r.header.Del("Authorization");
    proxy->ServeHTTP(w, r);
    return;
  }
  if (r.method == "GET" && r.header.Get("Accept").find("text/html") != std::string::npos) {
    // The requested address travels through the form as next, so that login can return the visitor
    // to it.
    renderPage(w, r.url.RequestURI(), "", 401);
    return;
  }
  w.Headers().Set("WWW-Authenticate", "Basic realm=\"" + std::string(kGateRealm) + "\", charset=\"UTF-8\"");
  http::PlainError(w, kGateChallengeBody, 401);
}

bool passwordGate::authorized(const http::Request& r) const {
  std::vector<http::Cookie> cookies = http::ReadCookies(r.header);
  const http::Cookie* c = http::FindCookie(cookies, kGateCookieName);
  if (c && net::ConstantTimeEqual(c->value, cookieValue)) return true;
  return basicAuthMatches(r, password);
}

void passwordGate::login(http::ResponseWriter& w, http::Request& r) {
  auto [form, err] = http::ParseForm(r, kGateMaxFormBytes);
  if (err) {
    http::PlainError(w, "bad request", 400);
    return;
  }
  // Checked before any branch below, because the error pages put next back into their form.
  std::string next = safeNext(form.postForm.Get("next"));
  // Looked at before the password, so once ten failures lie in the window even the right password
  // gets a 429. Refused attempts aren't recorded and therefore don't prolong the wait.
  if (tooManyFailures()) {
    renderPage(w, next, kGateTooManyFailures, 429);
    return;
  }
  if (!net::ConstantTimeEqual(form.postForm.Get("password"), password)) {
    recordFailure();
    renderPage(w, next, kGateWrongPassword, 401);
    return;
  }
  http::Cookie c;
  c.name = std::string(kGateCookieName);
  c.value = cookieValue;
  c.path = "/";
  c.maxAge = kGateCookieMaxAge;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = http::Cookie::SameSite::lax;
  w.Headers().Add("Set-Cookie", c.SetCookieValue());
  w.Headers().Set("Location", redirectLocation(next));
  // 303 makes the browser fetch the target with GET instead of posting the password again.
  w.WriteHeader(303);
}

// The caller must hold mu, which isn't recursive. Entries are appended in time order, so dropping
// from the front until one is recent enough is sufficient; one exactly 60 seconds old still
// counts.
void passwordGate::pruneLocked() {
  const clock::time_point cutoff = now() - kGateFailureWindow;
  while (!failures.empty() && failures.front() < cutoff) failures.pop_front();
}

bool passwordGate::tooManyFailures() {
  std::lock_guard lk(mu);
  pruneLocked();
  return failures.size() >= kGateMaxFailures;
}

void passwordGate::recordFailure() {
  std::lock_guard lk(mu);
  pruneLocked();
  failures.push_back(now());
}

void passwordGate::renderPage(http::ResponseWriter& w, std::string_view next, std::string_view errorText,
                              int status) const {
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  // Keeps a stored copy of the login page from showing up at the same address after the visitor
  // has logged in.
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.WriteString(renderPasswordPage(kGateLoginPath, next, errorText));
}

base::Result<startedGate> startPasswordGate(std::shared_ptr<passwordGate> gate) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (ln.err) return ln.err;
  std::shared_ptr<net::Listener> listener = std::move(ln.value);
  http::ServerOptions opts;
  // Limits how long a client may take to send its request headers.
  opts.readHeaderTimeout = kGateReadHeaderTimeout;
  startedGate out;
  out.addr = listener->Addr();
  out.server = std::make_shared<http::BackgroundServer>(
      "password-gate", std::make_unique<http::Server>(std::move(gate), opts), listener,
      [](const base::Error& err) { diag("password gate: %v", err); });
  return out;
}

base::Result<startedGate> startGate(const std::string& password, const std::string& dialTarget) {
  auto started = startPasswordGate(newPasswordGate(password, dialTarget));
  if (started.err) return base::Errorf("password gate: listen: %w", started.err);
  diag("password gate on %s → %s", started.value.addr, dialTarget);
  return started;
}

}  // namespace rivirivevi
