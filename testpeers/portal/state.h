// What the test portal knows while it runs: its options, its authorities, the accepted API
// keys and the authorization codes not yet exchanged. Shared by every route.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/certgen.h"
#include "platform/net/x509.h"
#include "testpeers/portal/fixtures.h"
#include "testpeers/portal/recorder.h"
#include "testpeers/portal/switches.h"

namespace testportal {

struct Options {
  std::string listen = "127.0.0.1:0";
  // Where the CA files and the request record go; created (0700) when missing. Empty: a
  // fresh temporary folder.
  std::string stateDir;
  std::vector<std::string> apiKeys;  // bearer keys the certificate endpoint accepts
  std::string token;                 // "token" of certificate replies; empty: left out
  std::string conduitAddress;        // "conduit_address" of certificate replies; empty: left out
  bool denySignIns = false;          // the authorize page answers every sign-in with a denial
  std::chrono::seconds certLifetime = fixtures::kDefaultCertLifetime;
  net::KeyAlgorithm clientKeyAlgorithm = net::KeyAlgorithm::ECDSA;
  // Every route but the tests' own is served below this path ("/portal"); empty: at the
  // root. Requests outside it are answered 404.
  std::string basePath;
  std::vector<RouteSwitch> switches;  // in force from the start
};

// An authorization code waiting for its exchange.
struct PendingCode {
  std::string clientID;
  std::string redirectURI;
  std::string challenge;  // S256
  std::chrono::steady_clock::time_point expires;
};

class PortalState {
 public:
  explicit PortalState(Options opts) : opts(std::move(opts)) {}

  const Options opts;
  net::IssuedCert serverCA, serverLeaf, clientCA;
  Recorder recorder;
  Switchboard switches;

  bool KnownAPIKey(const std::string& key) const;
  void AddAPIKey(const std::string& key);
  std::vector<std::string> APIKeys() const;
  // A fresh single-use code for the request.
  std::string IssueCode(PendingCode pending);
  // Takes the code out (it is spent whatever the exchange's outcome); none when unknown.
  std::optional<PendingCode> TakeCode(const std::string& code);

 private:
  mutable std::mutex mu_;
  std::set<std::string> apiKeys_;
  std::map<std::string, PendingCode> codes_;
};

}  // namespace testportal
