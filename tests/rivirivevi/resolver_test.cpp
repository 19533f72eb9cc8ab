// The DNS propagation check: a hostname counts once one of its addresses is the conduit's.
#include <gtest/gtest.h>

#include <chrono>

#include "rivirivevi/resolver.h"

using namespace rivirivevi;
using namespace std::chrono_literals;

namespace {

TEST(DNSWait, HostnameMustShareAnAddressWithTheConduitHost) {
  struct tc {
    std::string hostname, conduit;
    bool want;
  };
  for (const tc& c : std::vector<tc>{
           {"localhost", "127.0.0.1:443", true},  // the hosts file maps it there
           {"127.0.0.1", "127.0.0.1:8443", true},  // an address resolves to itself
           {"127.0.0.1", "127.0.0.1", true},       // a conduit address without a port
           {"127.0.0.2", "127.0.0.1:443", false},
           {"127.0.0.1", "[::1]:443", false},
           {"", "127.0.0.1:443", false},          // a failed lookup is "not yet"
       }) {
    EXPECT_EQ(resolvesToConduit(c.hostname, c.conduit), c.want) << c.hostname << " / " << c.conduit;
  }
}

TEST(DNSWait, EndsAtTheFirstMatchingCheck) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForDNSPropagationWithin("127.0.0.1", "127.0.0.1:443", 10s, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no pause before the first check
}

TEST(DNSWait, GivesUpAfterTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForDNSPropagationWithin("127.0.0.2", "127.0.0.1:443", 300ms, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
