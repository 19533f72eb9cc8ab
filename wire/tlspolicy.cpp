/*
 * Limits a TLS configuration to version 1.3 or later and one hybrid group, replacing any groups
 * the caller had set.
 */
#include "wire/tlspolicy.h"

#include <string>
#include <vector>

namespace wire {

namespace {

const std::vector<std::string>& allowedGroups() {
  static const std::vector<std::string> groups{std::string(kGroupNameX25519MLKEM768)};
  return groups;
}

}  // namespace

void ApplyTLSPolicy(net::TLSConfig& config) {
  config.minVersion = net::kTLS13;
  config.groups = allowedGroups();
}

}  // namespace wire
