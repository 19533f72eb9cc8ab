/*
 * Runs a TLS 1.3 test server from setup to shutdown. Start works in a fixed order: options, state
 * folder, both CAs, listener, leaf certificate, files, routes, serving task. The leaf needs the
 * listener's real address, and the files are in place before the serving task runs. A single
 * lambda handles the requests: it reads the body, records it, strips the base path, applies a
 * matching switch and hands the rest to the router. Stop ends the serving task before the server
 * object goes away, and the destructor relies on it.
 */
#include "testpeers/portal/portal.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/http/server.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/task.h"
#include "testpeers/portal/routes.h"

namespace testportal {

struct Portal::serving {
  os::Task task;
};

namespace {

base::Result<net::IssuedCert> makeCA(std::string_view name) {
  net::CertRequest req;
  req.usage = net::CertUsage::CA;
  req.commonName = std::string(name);
  req.keyAlgorithm = net::KeyAlgorithm::ECDSA;
  return net::IssueCert(req);
}

base::Result<std::string> makeTempDir() {
  std::string base = os::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string;
  // afterwards tmpl holds the real folder name.
  std::string tmpl = base + "/velmor-test-portal-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::Errorf("create state folder in %s: %w", base, base::SysError("mkdtemp", errno));
  return tmpl;
}

}  // namespace

Portal::Portal(Options opts) : state_(std::make_unique<PortalState>(std::move(opts))) {}

Portal::~Portal() { Stop(); }

std::string Portal::file(std::string_view name) const { return stateDir_ + "/" + std::string(name); }
std::string Portal::StateDir() const { return stateDir_; }
std::string Portal::ServerCAFile() const { return file(fixtures::kServerCAFile); }
std::string Portal::ClientCAFile() const { return file(fixtures::kClientCAFile); }
std::string Portal::RequestsFile() const { return file(fixtures::kRequestsFile); }
const net::IssuedCert& Portal::ServerCA() const { return state_->serverCA; }
const net::IssuedCert& Portal::ClientCA() const { return state_->clientCA; }
std::vector<RecordedRequest> Portal::Requests() const { return state_->recorder.All(); }
void Portal::AddAPIKey(const std::string& key) { state_->AddAPIKey(key); }
std::vector<std::string> Portal::APIKeys() const { return state_->APIKeys(); }

// Empty until Start has a listener. Stop does not reset listener_, so the listener object is still
// there to ask afterwards.
std::string Portal::Addr() const { return listener_ ? listener_->Addr() : std::string(); }
std::string Portal::URL() const { return "https://" + Addr() + basePath_; }

std::string Portal::ReadyLine() const {
  return encoding::JSONObject()
      .Bool("ready", true)
      .Str("addr", Addr())
      .Str("url", URL())
      .Str("state_dir", stateDir_)
      .Str("server_ca", ServerCAFile())
      .Str("client_ca", ClientCAFile())
      .Str("requests", RequestsFile())
      .Done();
}

base::Error Portal::Start() {
  PortalState& st = *state_;
  if (server_) return base::New("test portal: already started");
  for (const auto& k : st.opts.apiKeys) st.AddAPIKey(k);
  for (const auto& sw : st.opts.switches) st.switches.Add(sw);
  // Trailing slashes are dropped, so "/app/" becomes "/app" and "/" becomes empty, which means no
  // base path. The handler compares against this trimmed form.
  basePath_ = st.opts.basePath;
  while (basePath_.ends_with('/')) basePath_.pop_back();
  if (!basePath_.empty() && !basePath_.starts_with('/'))
    return base::Errorf("base path %q must start with /", st.opts.basePath);

  stateDir_ = st.opts.stateDir;
  if (stateDir_.empty()) {
    auto [dir, err] = makeTempDir();
    if (err) return err;
    stateDir_ = dir;
  } else if (base::Error e = os::MkdirAll(stateDir_, 0700)) {
    return base::Errorf("create %s: %w", stateDir_, e);
  }

  auto [serverCA, e1] = makeCA(fixtures::kServerCAName);
  if (e1) return base::Errorf("make server CA: %w", e1);
  auto [clientCA, e2] = makeCA(fixtures::kClientCAName);
  if (e2) return base::Errorf("make client CA: %w", e2);
  // The state keeps its own copies because signing goes on later: the leaf below uses st.serverCA,
  // and the client certificate route uses st.clientCA on each request.
  st.serverCA = serverCA;
  st.clientCA = clientCA;

  // Bound before the leaf certificate is made, since only the listener can tell which address and
  // port it really got.
  auto [ln, lerr] = net::ListenTCP(st.opts.listen);
  if (lerr) return base::Errorf("listen on %s: %w", st.opts.listen, lerr);
  listener_ = std::shared_ptr<net::Listener>(std::move(ln));

  net::CertRequest leaf;
  leaf.usage = net::CertUsage::Server;
  leaf.commonName = "Velmor Test Portal";
  for (auto n : fixtures::kServerDNSNames) leaf.dnsNames.emplace_back(n);
  for (auto ip : fixtures::kServerIPs) leaf.ipAddresses.emplace_back(ip);
  // A listener on another specific address is valid under that address too.
  std::string host, port;
  // The two wildcard hosts are skipped because they are no address a client would check a
  // certificate against. A host already in the list is not added twice.
  if (net::SplitHostPort(listener_->Addr(), host, port) && host != "0.0.0.0" && host != "::" &&
      std::find(leaf.ipAddresses.begin(), leaf.ipAddresses.end(), host) == leaf.ipAddresses.end())
    leaf.ipAddresses.push_back(host);
  auto [serverLeaf, e3] = net::IssueCert(leaf, &st.serverCA);
  if (e3) return base::Errorf("make server certificate: %w", e3);
  st.serverLeaf = serverLeaf;

  // Only the certificates are written out here; the CA keys stay in the state.
  if (base::Error e = os::WriteFileExclusive(ServerCAFile(), st.serverCA.CertPEM(), 0644)) return e;
  if (base::Error e = os::WriteFileExclusive(ClientCAFile(), st.clientCA.CertPEM(), 0644)) return e;
  // Opened before the server starts, so that the first request already reaches the file.
  if (base::Error e = st.recorder.Open(RequestsFile())) return e;

  auto router = std::make_shared<Router>();
  addClientCertRoutes(*router, st);
  addOAuthRoutes(*router, st);
  addV1Routes(*router, st);
  addTestRoutes(*router, st);

  http::ServerOptions so;
  net::TLSConfig tls;
  tls.certificates = {st.serverLeaf.AsCertificate({})};
  tls.minVersion = net::kTLS13;
  for (auto g : fixtures::kTLSGroups) tls.groups.emplace_back(g);
  // Offering HTTP/1.1 alone keeps ALPN from choosing HTTP/2.
  tls.nextProtos = {"http/1.1"};
  so.tls = tls;
  so.readHeaderTimeout = std::chrono::seconds(30);

  // The lambda shares ownership of the router but only refers to the state. That holds because the
  // destructor calls Stop, which joins the serving task before any member is destroyed.
  server_ = std::make_unique<http::Server>(
      [router, &st, base = basePath_](http::ResponseWriter& w, http::Request& r) {
        std::string body;
        if (r.body) {
          // The limit is one byte over the maximum, so the size check below can tell a body that
          // just fits from one that is too long. A body that fails to read is answered with 400
          // and not recorded.
          if (base::Error e = base::ReadAll(*r.body, body, fixtures::kMaxBody + 1)) {
            http::PlainError(w, "read body: " + e.Message(), 400);
            return;
          }
        }
        bool testPath = r.url.path.starts_with(kTestPathPrefix);
        // Recording comes before the size check and the base path check, so requests answered with
        // 413 or 404 are in the record too, with the path as it was sent.
        if (!testPath) st.recorder.Add(r, body);
        Call c{w, r, body, {}};
        if (body.size() > fixtures::kMaxBody) return c.Error(413, "request body too large");
        if (!testPath) {
          // Routes see their path below the base path; what was sent stays in the record.
          if (!base.empty()) {
            std::string_view path = r.url.path;
            // The second condition makes the base end at a segment: with "/app", the path "/apple"
            // gets 404, "/app/v1" becomes "/v1" and "/app" alone becomes "/".
            if (!path.starts_with(base) || (path.size() > base.size() && path[base.size()] != '/'))
              return c.Error(404, "not found");
            r.url.path = path.size() == base.size() ? "/" : std::string(path.substr(base.size()));
          }
          // Switches see the path without the base. One without a status only delays, and the
          // request then goes on to its normal route.
          if (auto sw = st.switches.Take(r.method, r.url.path)) {
            st.switches.Delay(sw->delay);
            if (sw->status) {
              if (!sw->body.empty())
                w.Headers().Set("Content-Type", sw->contentType.empty() ? "application/json" : sw->contentType);
              w.WriteHeader(*sw->status);
              w.WriteString(sw->body);
              return;
            }
          }
        }
        router->Dispatch(c);
      },
      so);
  serving_ = std::make_unique<serving>();
  // The task shares the listener but holds a bare pointer to the server, so server_ may be reset
  // only after the task is joined.
  serving_->task = os::Spawn("test-portal", [srv = server_.get(), ln = listener_] { srv->Serve(ln); });
  return {};
}

void Portal::Stop() {
  // Lets Stop run twice or without a successful Start, as happens when the destructor follows an
  // explicit Stop.
  if (!server_) return;
  state_->switches.Stop();
  server_->Close();
  if (serving_) serving_->task.Join();
  server_.reset();
}

}  // namespace testportal
