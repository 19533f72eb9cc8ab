// The visitor password gate: a loopback HTTP server in front of the shared service that
// lets a request through only with the gate cookie or the password as HTTP Basic
// credentials, and otherwise answers with the password page "pw" (browsers) or a Basic
// challenge (tools). Wrong passwords are counted in one one-minute window for the gate.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/background.h"
#include "platform/http/reverseproxy.h"
#include "platform/http/server.h"
#include "platform/base/result.h"

namespace rivirivevi {

inline constexpr std::string_view kGateCookieName = "__velmor_pw";
inline constexpr std::string_view kGateLoginPath = "/__velmor/login";
inline constexpr std::string_view kGateRealm = "velmor";
inline constexpr int64_t kGateCookieMaxAge = 604800;  // seven days
inline constexpr size_t kGateMaxFormBytes = 65536;
inline constexpr std::chrono::seconds kGateFailureWindow{60};
inline constexpr size_t kGateMaxFailures = 10;  // within the window; the next attempt is refused
inline constexpr std::chrono::seconds kGateReadHeaderTimeout{30};

inline constexpr std::string_view kGateWrongPassword = "That password isn't right.";
inline constexpr std::string_view kGateTooManyFailures = "Too many wrong passwords. Wait a minute and try again.";
inline constexpr std::string_view kGateChallengeBody = "This link is password protected.";
inline constexpr std::string_view kGateBadGateway = "The app behind this link isn't responding right now.";

class passwordGate : public http::Handler {
 public:
  using clock = std::chrono::steady_clock;

  std::string password;     // never empty
  std::string cookieValue;  // 64 lower-case hex digits, fixed for the password
  std::string target;       // "127.0.0.1:PORT"
  std::shared_ptr<http::ReverseProxy> proxy;
  std::mutex mu;                      // guards failures
  std::deque<clock::time_point> failures;  // wrong attempts, oldest first
  std::function<clock::time_point()> now;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  bool authorized(const http::Request& r) const;
  void login(http::ResponseWriter& w, http::Request& r);
  bool tooManyFailures();
  void recordFailure();
  void pruneLocked();
  void renderPage(http::ResponseWriter& w, std::string_view next, std::string_view errorText, int status) const;
};

// The gate in front of target ("127.0.0.1:PORT"), on the system clock.
std::shared_ptr<passwordGate> newPasswordGate(std::string password, std::string target);

// The gate cookie's value for a password: HMAC-SHA256 keyed with SHA-256(password) over a
// fixed label, in lower-case hex. The same password gives the same cookie in every run.
std::string gateCookieValue(std::string_view password);

// Whether the request's Basic credentials carry password (any user name); compared in
// constant time.
bool basicAuthMatches(const http::Request& r, std::string_view password);

// Removes every cookie named name from the request's "Cookie" fields and keeps the rest,
// in order, in one field.
void stripCookie(http::Request& r, std::string_view name);

// Where a login may send the visitor: next when it is a path on this site, else "/".
// Anything that a browser could read as another site ("//host", "/\host", control
// characters) is refused.
std::string safeNext(std::string_view next);
// The Location of the redirect after a login: the path's "." and ".." segments and
// repeated slashes resolved, a trailing slash and the query kept.
std::string redirectLocation(std::string_view next);

struct startedGate {
  std::string addr;  // "127.0.0.1:PORT"
  std::shared_ptr<http::BackgroundServer> server;
};

// Listens on 127.0.0.1 (a port the system chooses) and serves the gate in a task of its
// own; the error is the listener's.
base::Result<startedGate> startPasswordGate(std::shared_ptr<passwordGate> gate);

// The start-up step: the gate in front of dialTarget, started, and the diagnostic
// "password gate on ADDR → TARGET". The error reads "password gate: listen: …".
base::Result<startedGate> startGate(const std::string& password, const std::string& dialTarget);

}  // namespace rivirivevi
