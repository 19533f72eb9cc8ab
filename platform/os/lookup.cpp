/*
 * Resolves a host name with getaddrinfo and turns the result list into distinct address strings.
 * LookupHost keeps the first copy of each address and frees the list before it judges the outcome.
 * A list without a usable address is reported like an unknown host.
 */
#include "platform/os/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/format.h"

namespace os {

base::Result<std::vector<std::string>> LookupHost(const std::string& host) {
  if (host.empty()) return base::New("lookup: empty host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* head = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &head);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; the other codes are explained by gai_strerror.
    if (rc == EAI_SYSTEM) return base::Errorf("lookup %s: %w", host, base::SysError("getaddrinfo", errno));
    if (rc == EAI_NONAME || rc == EAI_NODATA) return base::Errorf("lookup %s: no such host", host);
    return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = head; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (!src || !::inet_ntop(ai->ai_family, src, buf, sizeof buf)) continue;
    std::string a(buf);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  ::freeaddrinfo(head);
  if (out.empty()) return base::Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace os
