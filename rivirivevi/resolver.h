// The DNS propagation check of a newly registered hostname: the hostname counts as
// propagated once one of its addresses, through the system resolver, is one of the
// conduit host's.
#pragma once

#include <chrono>
#include <string>

namespace rivirivevi {

inline constexpr std::chrono::milliseconds kDNSWaitDeadline{60'000};
inline constexpr std::chrono::milliseconds kDNSWaitPeriod{2'000};

// One check: both names resolve and share an address (compared as text). A failed lookup
// is "not yet".
bool resolvesToConduit(const std::string& hostname, const std::string& conduitAddr);

// Checks at once and then every kDNSWaitPeriod; false once kDNSWaitDeadline has passed.
bool waitForDNSPropagation(const std::string& hostname, const std::string& conduitAddr);
// The same with other times: for tests only.
bool waitForDNSPropagationWithin(const std::string& hostname, const std::string& conduitAddr,
                                 std::chrono::milliseconds deadline, std::chrono::milliseconds period);

}  // namespace rivirivevi
