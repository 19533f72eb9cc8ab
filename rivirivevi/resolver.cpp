/*
 * Polls the system resolver until a hostname and the conduit's host have an address in common.
 * resolvesToConduit makes one comparison, and the wait functions repeat it, sleeping on the
 * calling thread in between.
 */
#include "rivirivevi/resolver.h"

#include <algorithm>
#include <thread>

#include "platform/net/conn.h"
#include "platform/os/lookup.h"

namespace rivirivevi {

bool resolvesToConduit(const std::string& hostname, const std::string& conduitAddr) {
  std::string host, port;
  // An address without a port fails the split and is looked up whole.
  if (!net::SplitHostPort(conduitAddr, host, port)) host = conduitAddr;
  auto [conduitAddrs, cErr] = os::LookupHost(host);
  if (cErr) return false;
  auto [hostAddrs, hErr] = os::LookupHost(hostname);
  if (hErr) return false;
  for (const std::string& a : hostAddrs)
    if (std::find(conduitAddrs.begin(), conduitAddrs.end(), a) != conduitAddrs.end()) return true;
  return false;
}

bool waitForDNSPropagation(const std::string& hostname, const std::string& conduitAddr) {
  return waitForDNSPropagationWithin(hostname, conduitAddr, kDNSWaitDeadline, kDNSWaitPeriod);
}

bool waitForDNSPropagationWithin(const std::string& hostname, const std::string& conduitAddr,
                                 std::chrono::milliseconds deadline, std::chrono::milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (resolvesToConduit(hostname, conduitAddr)) return true;
    // The clock is read only after a failed check, so the wait can outlast the deadline by one
    // period plus the time of the lookups.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace rivirivevi
