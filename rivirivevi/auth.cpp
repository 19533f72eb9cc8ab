/*
 * Obtains an API key for the portal and saves it to the configuration file. In the browser
 * sign-in, runAuthLogin makes a PKCE pair and a state, opens a loopback listener, builds the
 * authorize address from its port and then waits on callbackQueues. serveCallback, running on the
 * server's side, checks the browser's redirect and puts a code or an error into those queues; the
 * code is then traded for the key over HTTP. The pasted-key sign-in reads one line from a reader
 * instead and contacts nobody. Both ways end in saveKey.
 */
#include "rivirivevi/auth.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/encoding/base64.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/net/digest.h"
#include "platform/net/tcp.h"
#include "platform/net/x509.h"
#include "platform/os/browser.h"
#include "platform/os/stdio.h"
#include "platform/os/task.h"
#include "platform/os/term.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/config.h"
#include "rivirivevi/diag.h"

namespace rivirivevi {

namespace {

constexpr auto kTokenTimeout = std::chrono::seconds(30);
// Reading stops at this many bytes even when no newline has come, so endless input cannot grow the
// line without bound.
constexpr size_t kMaxKeyInput = 4096;
constexpr std::string_view kCallbackPath = "/callback";

constexpr std::string_view kClosePage = "You can close this window and return to your terminal.";

// The heading goes into the page as it is, without HTML escaping, so callers must pass fixed text
// and nothing taken from the request.
std::string callbackPage(std::string_view heading) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Velmor</title></head>\n"
      "<body style=\"font-family:-apple-system,Helvetica,Arial,sans-serif;text-align:center;margin-top:15vh\">\n"
      "<h2>";
  page += heading;
  page += "</h2>\n<p>";
  page += kClosePage;
  page += "</p>\n</body></html>\n";
  return page;
}

// A whole answer with its length, so that a flush puts all of it on the wire.
void answer(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  w.Headers().Set("Content-Type", contentType);
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  // Tells browsers not to guess another type, such as HTML, for a plain text answer.
  if (contentType.starts_with("text/plain")) w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.WriteString(body);
}

void writePage(http::ResponseWriter& w, std::string_view heading) {
  answer(w, 200, "text/html; charset=utf-8", callbackPage(heading));
}

void plainText(http::ResponseWriter& w, int status, std::string_view text) {
  answer(w, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

base::Writer& outOf(const authEnv& env) { return env.out ? *env.out : os::Stdout(); }

// Where the callback handlers hand their outcome to the waiting sign-in: room for one
// code (a handler waits for room) and one error (later errors are dropped).
struct callbackQueues {
  // Guards code, err and closed. The one condition variable serves both handlers waiting for room
  // and the sign-in waiting for an outcome, which is why changes wake all waiters and not just
  // one.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;
  base::Error err;
  bool closed = false;  // the sign-in is over: nobody takes anything any more

  // Blocks while an earlier code lies untaken. If the browser repeats the callback, the second
  // handler waits here until runAuthLogin has taken the first code; after close() a waiting code
  // is dropped.
  void putCode(std::string c) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !code || closed; });
    if (closed) return;
    code = std::move(c);
    cv.notify_all();
  }
  void offerError(base::Error e) {
    std::lock_guard lk(mu);
    if (err || closed) return;
    err = std::move(e);
    cv.notify_all();
  }
  // The flag is set under the lock, so a handler cannot test it, miss the wake-up and then sleep
  // for good.
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
};

void serveCallback(callbackQueues& q, const std::string& state, http::ResponseWriter& w, http::Request& r) {
  http::Values query = r.url.Query();
  // Every answer goes out before the outcome is handed over: the sign-in may end and
  // close this connection as soon as it has one.
  auto fail = [&](base::Error e) {
    w.Flush();
    q.offerError(std::move(e));
  };
  // Nothing is believed from a request that does not carry our state.
  std::string got = query.Get("state");
  // Constant time, so that the time of the answer does not tell how much of a guessed state was
  // right.
  if (!net::ConstantTimeEqual(got, state)) {
    plainText(w, 400, "invalid state");
    return fail(base::New("callback state mismatch"));
  }
  // Looked at before the code, so a redirect carrying both counts as a denial. The texts from the
  // query go into the error alone; the page shows a fixed heading.
  if (std::string e = query.Get("error"); !e.empty()) {
    writePage(w, "Authorization denied");
    return fail(base::Errorf("authorization denied: %s (%s)", e, query.Get("error_description")));
  }
  if (std::string code = query.Get("code"); !code.empty()) {
    writePage(w, "You're logged in to the Velmor CLI");
    // putCode may block for room, and without the flush the browser could be left without its page
    // meanwhile.
    w.Flush();
    q.putCode(std::move(code));
    return;
  }
  plainText(w, 400, "missing code");
  fail(base::New("callback missing code"));
}

base::Error saveKey(const std::string& key, const std::string& portalURL, const authEnv& env) {
  velmorAuthConfig cfg;
  cfg.APIKey = key;
  cfg.PortalURL = portalURL;
  cfg.CreatedAt = std::chrono::system_clock::now();
  auto [path, err] = saveVelmorAuthConfig(cfg);
  if (err) return base::Errorf("save API key: %w", err);
  base::WriteString(outOf(env), base::Sprintf("Logged in. API key saved to %s\n", path));
  return {};
}

}  // namespace

// Base64 holds 6 bits in a character: 32 bytes (256 bits) give 43 characters, and the 24 bytes
// used for the state give 32.
base::Result<std::string> randomURLSafeToken(size_t n) { return encoding::Base64URLEncode(net::RandomBytes(n)); }

base::Result<pkcePair> generatePKCE() {
  auto [verifier, err] = randomURLSafeToken(32);
  if (err) return err;
  pkcePair p;
  // The hash covers the verifier's text, not the random bytes behind it, since the text is what
  // the portal later receives and hashes. It must be taken before the verifier is moved away on
  // the next line.
  p.challenge = encoding::Base64URLEncode(net::SHA256(verifier));
  p.verifier = std::move(verifier);
  return p;
}

std::string buildOAuthAuthorizeURL(const std::string& portalURL, const std::string& redirectURI,
                                   const std::string& state, const std::string& challenge) {
  http::Values q;
  q.Set("client_id", kOAuthClientID);
  q.Set("redirect_uri", redirectURI);
  q.Set("response_type", "code");
  q.Set("scope", kOAuthScope);
  q.Set("code_challenge", challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("state", state);
  return std::string(encoding::TrimTrailingSlashes(portalURL)) + "/oauth/authorize?" + q.Encode();
}

base::Result<std::string> exchangeOAuthCodeForAPIKey(const std::string& portalURL, const std::string& redirectURI,
                                                    const std::string& code, const std::string& verifier) {
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  // Must equal the address sent to the authorize page, port included, because an OAuth server
  // compares the two.
  form.Set("redirect_uri", redirectURI);
  form.Set("client_id", kOAuthClientID);
  form.Set("code_verifier", verifier);
  auto [req, berr] = http::NewRequest("POST", std::string(encoding::TrimTrailingSlashes(portalURL)) + "/oauth/token", form.Encode());
  if (berr) return base::Errorf("request: %w", berr);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");

  // The body closes when resp goes out of scope, on every way out.
  auto [resp, err] = newPortalClient(kTokenTimeout).Do(std::move(req));
  if (err) return base::Errorf("request: %w", err);

  if (resp.statusCode != 200) return portalStatusError(resp.statusCode, *resp.body);
  std::string body;
  if (base::Error e = base::ReadAll(*resp.body, body)) return base::Errorf("decode response: %w", e);
  std::string key;
  if (base::Error e = decodeTextMembers(body, "the token reply", {{"access_token", &key}}))
    return base::Errorf("decode response: %w", e);
  // Catches a missing, null or empty access_token alike: decodeTextMembers reports no error for
  // any of them and key stays empty.
  if (key.empty()) return base::New("portal did not return an API key");
  return key;
}

void openBrowser(const std::string& url) {
  if (base::Error e = os::OpenBrowser(url)) diag("%v", e);
}

base::Error runAuthLogin(const std::string& portalURL) { return runAuthLogin(portalURL, authEnv{}); }

base::Error runAuthLogin(const std::string& portalURL, const authEnv& env) {
  if (portalURL.empty()) return base::New("--portal-url is required");
  auto [pkce, perr] = generatePKCE();
  if (perr) return base::Errorf("generate PKCE challenge: %w", perr);
  auto [state, serr] = randomURLSafeToken(24);
  if (serr) return base::Errorf("generate state: %w", serr);

  // Port 0 lets the system pick a free port, and the loopback address keeps the listener out of
  // reach of other machines. The port is known only now, so the redirect address has to be built
  // after this.
  auto [ln, lerr] = net::ListenTCP("127.0.0.1:0");
  if (lerr) return base::Errorf("start local callback listener: %w", lerr);
  std::shared_ptr<net::Listener> listener(std::move(ln));
  const std::string redirectURI = base::Sprintf("http://127.0.0.1:%d%s", listener->Port(), kCallbackPath);

  auto queues = std::make_shared<callbackQueues>();
  http::Server server(
      [queues, state](http::ResponseWriter& w, http::Request& r) {
        // Other paths get a 404 and leave the queues alone, so a browser asking for a site icon
        // does not end the sign-in.
        if (r.url.path != kCallbackPath) {
          plainText(w, 404, "404 page not found");
          return;
        }
        serveCallback(*queues, state, w, r);
      },
      http::ServerOptions{});
  // The task uses server by reference, so it must be joined before server is destroyed.
  os::Task serving = os::Spawn("auth-callback", [&server, listener] { server.Serve(listener); });
  // On every way out: release handlers waiting for room, stop the server, then the port.
  struct cleanup {
    callbackQueues& q;
    http::Server& server;
    os::Task& serving;
    net::Listener& listener;
    // done is declared after the objects it refers to and is therefore destroyed before them.
    // Closing the queues first matters because a handler stuck in putCode would otherwise still be
    // waiting while the server is being stopped.
    ~cleanup() {
      q.close();
      server.Close();
      serving.Join();
      listener.Close();
    }
  } done{*queues, server, serving, *listener};

  std::string url = buildOAuthAuthorizeURL(portalURL, redirectURI, state, pkce.challenge);
  base::WriteString(outOf(env), base::Sprintf("Opening your browser to authenticate with Velmor...\n"
                                            "If it doesn't open automatically, visit this URL:\n\n  %s\n\n",
                                            url));
  // The server is already running here, so a replaced browse may even fetch the callback before it
  // returns; the outcome stays in the queues until the wait below.
  if (env.browse) env.browse(url);
  else openBrowser(url);

  std::string code;
  {
    // The lock lasts for this block only. Held during the exchange below, it would keep late
    // handlers from handing anything over.
    std::unique_lock lk(queues->mu);
    // The condition is tested before sleeping, so an outcome that came early returns at once.
    // False means the time ran out with neither a code nor an error present.
    if (!queues->cv.wait_for(lk, env.wait, [&] { return queues->code || queues->err; }))
      return base::New("timed out waiting for browser authorization");
    // A code wins over an error: if a request with a wrong state and the real callback both arrive
    // before this task wakes, the sign-in goes on.
    if (queues->err && !queues->code) return queues->err;
    code = std::move(*queues->code);
    queues->code.reset();  // taken off the queue, which makes room for a repeated callback
    queues->cv.notify_all();
  }

  auto [key, xerr] = exchangeOAuthCodeForAPIKey(portalURL, redirectURI, code, pkce.verifier);
  if (xerr) return base::Errorf("exchange authorization code: %w", xerr);
  return saveKey(key, portalURL, env);
}

base::Error runAuthLoginWithKey(const std::string& portalURL, base::Reader& in, bool prompt) {
  return runAuthLoginWithKey(portalURL, in, prompt, authEnv{});
}

base::Error runAuthLoginWithKey(const std::string& portalURL, base::Reader& in, bool prompt, const authEnv& env) {
  std::string line;
  {
    // A key typed at a terminal is a secret: nobody looking on should read it there.
    std::optional<os::EchoOff> echo;
    if (prompt) {
      // Echo goes off before the prompt appears, so nothing typed in reply to it is shown. The
      // enclosing block limits this to the reading.
      echo.emplace(env.terminalFD);
      base::WriteString(outOf(env), "Paste your API key (from the API Keys page) and press Enter: ");
    }
    char buf[512];
    while (line.size() < kMaxKeyInput) {
      // Keeps the total within the limit: with 4000 bytes already read, at most 96 more are asked
      // for, not 512.
      size_t want = std::min(sizeof buf, kMaxKeyInput - line.size());
      base::IOResult r = in.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), want));
      size_t nl = std::string_view(buf, r.n).find('\n');
      if (nl != std::string_view::npos) {
        // Whatever the same read brought after the newline is dropped, and an error that came with
        // it no longer matters, as the line is complete.
        line.append(buf, nl + 1);
        break;
      }
      // Bytes are kept before the error is looked at, since a read may deliver both. A piped key
      // without a final newline is thus accepted at end of input.
      line.append(buf, r.n);
      if (r.err) {
        if (r.err == base::ErrEOF()) break;
        return base::Errorf("read API key: %w", r.err);
      }
    }
  }
  std::string key(encoding::TrimSpace(line));
  if (key.empty()) return base::New("no API key given");
  // The ends are already trimmed, so a blank found here lies inside the text, as in "abc def".
  if (key.find(' ') != std::string::npos || key.find('\t') != std::string::npos)
    return base::New("that doesn't look like an API key (it contains spaces)");
  return saveKey(key, portalURL, env);
}

bool stdinIsTerminal() { return os::IsCharDevice(0); }

}  // namespace rivirivevi
