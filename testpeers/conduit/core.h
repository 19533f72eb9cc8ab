// The test conduit's shared state and the pieces its listeners are made of. Private to
// testpeers/conduit; the HTTPS carriers reuse Admit and RunTunnel with their own routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"
#include "platform/mux/session.h"
#include "platform/net/certgen.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "platform/os/taskgroup.h"
#include "testpeers/conduit/conduit.h"
#include "testpeers/conduit/switches.h"
#include "wire/crypto.h"

namespace testconduit {

// Headers and texts the conduit sends.
inline constexpr std::string_view kHeaderAssignedHostname = "X-Assigned-Hostname";
inline constexpr std::string_view kHeaderPortalURL = "X-Portal-URL";
inline constexpr std::string_view kHeaderDNSVerify = "X-Velmor-Dns-Verify";
inline constexpr std::string_view kHeaderRegisterError = "X-Velmor-Register-Error";
inline constexpr std::string_view kHostnameInUse = "hostname already in use by another client";

// Bodies of registration, deregistration and token requests beyond this are refused.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

// The value of the ping that rides with a coalesced 101 reply; the conduit's own
// keep-alive counts up from 0 and never reaches it, so the answer is simply dropped.
inline constexpr uint32_t kCoalescePingValue = 0xFFFFFFFF;

// The conduit's authority and the certificates it presents.
struct PKI {
  net::IssuedCert ca;
  net::IssuedCert server;     // the TLS certificate and, normally, the handshake's
  net::IssuedCert otherName;  // same CA, for a name no client expects
  std::shared_ptr<const net::PrivateKey> wrongKey;
};
base::Result<PKI> MakePKI(const std::string& serverName);

// Lower case, no trailing dot; empty when name is not a valid hostname.
std::string NormalizeHostname(std::string_view name);

// The TLS client certificate of a request, as the TLS layer verified it.
struct ClientID {
  std::string der;
  std::string commonName;
  std::string fingerprint;  // hex SHA-256 of the DER
};
ClientID IdentifyClient(const net::X509Cert& leaf);

struct Tunnel {
  std::string hostname;
  ClientID owner;
  std::string transport;
  mux::SessionPtr session;
  std::chrono::system_clock::time_point since;
  uint64_t streams = 0;  // under Core::mu
};

// A registration's checks, whatever carrier it came by.
struct Admission {
  // Refused: a status other than 0 with the reply's header and body.
  int status = 0;
  http::Header header;
  std::string body;

  // Accepted.
  std::string hostname;        // routed by; reserved for the owner
  std::string assignedHeader;  // "X-Assigned-Hostname"; empty: not sent
  std::string portalURL;       // "X-Portal-URL"; empty: not sent
  bool dnsVerify = false;
  bool sendHandshake = true;
  bool coalesceFirstFrame = false;
  wire::ServerHandshake handshake;
  wire::SessionKeys keys;
};

class HTTPCarrier;

// A listener fed by the conduit's own accept loop, so that one port can hand each
// connection to one of two servers.
class HandoffListener : public net::Listener {
 public:
  HandoffListener(std::string addr, int port) : addr_(std::move(addr)), port_(port) {}
  // Queues c for Accept; closes it when the listener is closed.
  void Push(net::ConnPtr c);
  base::Result<net::ConnPtr> Accept() override;
  base::Error Close() override;
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  const std::string addr_;
  const int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::ConnPtr> queue_;
  bool closed_ = false;
};

// A registration over HTTPS, named by its sid until it ends. Its carrier starts with the
// first tunnel request (h2), event stream (sse), or poll or chunk (meek).
struct HTTPSession {
  enum class State { Registered, Running, Released, Ended };
  uint64_t id = 0;
  std::string sid;
  ClientID owner;
  Admission admission;  // its keys go to the carrier
  State state = State::Registered;
  std::string carrier;  // "h2", "sse" or "meek" once started
  bool routable = false;
  std::shared_ptr<HTTPCarrier> http;  // sse and meek
  uint64_t streams = 0, polls = 0, chunks = 0, repeatedBytes = 0;  // under Core::mu
  uint64_t failedAt = UINT64_MAX;  // the offset of the last chunk failed on purpose
  uint64_t cutAt = UINT64_MAX;     // the count the last reader cut on purpose started from
};

std::string_view HTTPSessionStateName(HTTPSession::State s);

// Routes by method and exact path; every route sees the verified client certificate.
using Route = std::function<void(http::ResponseWriter&, http::Request&, const ClientID&)>;
class Router {
 public:
  void Handle(std::string method, std::string path, Route route);
  // 404 for an unknown path, 405 with "Allow" for a known path and another method, 403
  // without a client certificate.
  void Dispatch(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::map<std::string, std::map<std::string, Route>> routes_;  // path -> method -> route
};

struct Conduit::Core : std::enable_shared_from_this<Conduit::Core> {
  explicit Core(Options o) : opts(std::move(o)), sw(opts.switches) {}

  const Options opts;
  PKI pki;
  std::shared_ptr<net::CertPool> roots;  // only the CA
  std::string caFile;
  Router router;  // the tunnel address

  std::shared_ptr<net::Listener> tunnelLn, visitorLn, controlLn;
  // The tunnel address runs two servers on one listener: each connection goes to the
  // one that offers HTTP/2, or, with the "no_http2" switch, to the one that does not.
  std::unique_ptr<http::Server> tunnelServer, tunnelServerH1, controlServer;
  std::shared_ptr<HandoffListener> tunnelH2Ln, tunnelH1Ln;
  os::Task tunnelTask, tunnelH1Task, tunnelAcceptTask, visitorTask, controlTask;
  // Visitor connections and the tunnels of the HTTP carriers; Stop waits for them.
  os::TaskGroup servingTasks;

  // Everything below is guarded by mu.
  mutable std::mutex mu;
  std::condition_variable tasksDone;
  int activeTasks = 0;  // sessions and visitor connections being served
  bool stopped = false;
  Switches sw;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;  // live, by hostname
  std::map<std::string, ClientID> reservations;            // held until released
  std::map<std::string, std::string> tokens;               // minted token -> owner DER
  std::set<net::ConnPtr> visitors;
  std::map<std::string, std::shared_ptr<HTTPSession>> sessions;  // by sid, ended ones too
  uint64_t nextSessionID = 1;
  // Told when a tunnel becomes routable or an HTTPS registration changes state.
  std::condition_variable routing;

  struct RegistrationRecord {
    std::string transport, requested, hostname, client;
    bool apiKey = false;
    int status = 0;
  };
  struct DeleteRecord {
    std::string hostname, client;
    int status = 0;
  };
  std::vector<RegistrationRecord> registrations;
  std::vector<DeleteRecord> deletes;
  struct {
    uint64_t registrations = 0, accepted = 0, refused = 0, deletes = 0, released = 0;
    uint64_t visitors = 0, streams = 0, unrouted = 0, pingsIgnored = 0, sessionsDropped = 0;
    uint64_t mintTokens = 0, mintRefused = 0;
    uint64_t sidsReleased = 0, chunks = 0, chunkBytes = 0, repeatedBytes = 0, offsetGaps = 0;
    uint64_t eventStreams = 0, polls = 0, readsCut = 0, requestsFailed = 0, silentReads = 0;
  } counters;

  void Log(const std::string& line) const;

  // Counts a task that Stop waits for; false once stopped.
  bool EnterTask();
  void LeaveTask();

  // Checks a registration body from a client and, when it is accepted, reserves the
  // hostname for it and answers the key exchange. acceptedStatus is what the carrier
  // replies on success (101 for the upgrade), for the record.
  Admission Admit(std::string_view body, const ClientID& client, const std::string& transport,
                  int acceptedStatus);

  // Runs the tunnel over an established carrier until its session ends: the ping filter
  // and the opening side of the multiplexer over the encrypted connection. announce
  // sends the registration's success reply; it runs once the tunnel is routable, and
  // the carrier must hold back what the multiplexer writes until then.
  void RunTunnel(std::shared_ptr<wire::SecureConn> secure, const Admission& a, const ClientID& owner,
                 const std::string& transport, const std::function<base::Error()>& announce);

  // The live tunnel for a normalised hostname, or null.
  std::shared_ptr<Tunnel> Lookup(const std::string& hostname) const;
  // The same, but while an HTTPS registration for the name has no carrier yet, waits
  // (up to a few seconds) for it: a polling client is online before its first poll.
  std::shared_ptr<Tunnel> LookupOrWait(const std::string& hostname);
  // Whether a live tunnel or another HTTPS registration still holds the name.
  bool HostnameInUseLocked(const std::string& hostname, const HTTPSession* except) const;
  // Ends every live session; returns how many.
  int DropSessions();

  void ServeVisitor(net::ConnPtr conn);
  void HandleControl(http::ResponseWriter& w, http::Request& r);
  base::Error Control(std::string_view json);
  std::string StateJSON() const;
  void Stop();
};

// The routes of the tunnel address, one file each.
void AddRegisterRoutes(Conduit::Core& core);
void AddMintRoute(Conduit::Core& core);
void AddHTTPSRoutes(Conduit::Core& core);

// A refusal (status, header, body) as the registration routes send it.
void WriteRefusal(http::ResponseWriter& w, const Admission& a);
// Reads a request body of at most kMaxRequestBody bytes; false (and a 413 or 400 sent)
// when it is larger or cannot be read.
bool ReadRequestBody(http::ResponseWriter& w, http::Request& r, std::string& body);

}  // namespace testconduit
