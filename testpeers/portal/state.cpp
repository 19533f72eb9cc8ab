/*
 * Keeps the accepted API keys and the pending authorization codes behind one mutex, so concurrent
 * routes can share them. A code enters through IssueCode and leaves through TakeCode, at most
 * once.
 */
#include "testpeers/portal/state.h"

#include "platform/encoding/base64.h"
#include "platform/net/digest.h"

namespace testportal {

bool PortalState::KnownAPIKey(const std::string& key) const {
  std::lock_guard lk(mu_);
  return !key.empty() && apiKeys_.count(key) > 0;
}

void PortalState::AddAPIKey(const std::string& key) {
  std::lock_guard lk(mu_);
  if (!key.empty()) apiKeys_.insert(key);
}

std::vector<std::string> PortalState::APIKeys() const {
  std::lock_guard lk(mu_);
  return {apiKeys_.begin(), apiKeys_.end()};
}

std::string PortalState::IssueCode(PendingCode pending) {
  std::string code = encoding::Base64URLEncode(net::RandomBytes(24));
  std::lock_guard lk(mu_);
  codes_[code] = std::move(pending);
  return code;
}

std::optional<PendingCode> PortalState::TakeCode(const std::string& code) {
  std::lock_guard lk(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  // Lookup and erase happen under one lock, so two exchanges cannot both get the code. `expires`
  // is returned unchecked.
  PendingCode p = std::move(it->second);
  codes_.erase(it);
  return p;
}

}  // namespace testportal
