// Proxy settings as the environment gives them (HTTPS_PROXY, HTTP_PROXY, NO_PROXY).
#pragma once

#include <optional>
#include <string>

#include "platform/http/url.h"
#include "platform/base/result.h"

namespace http {

struct ProxyConfig {
  std::string httpProxy;   // for http:// URLs
  std::string httpsProxy;  // for https:// URLs, reached through a CONNECT tunnel
  // Comma- or blank-separated exceptions: "*" for all; a host name, which also covers
  // its subdomains ("example.com"), or only them (".example.com", "*.example.com"); an
  // IP address; a CIDR block ("10.0.0.0/8"); each optionally with ":port".
  std::string noProxy;

  // The proxy for a request to u, or none for a direct connection. Loopback hosts
  // ("localhost", 127.0.0.0/8, ::1) are always direct. A setting without a scheme means
  // http://; only http proxies are supported.
  base::Result<std::optional<URL>> ProxyFor(const URL& u) const;
};

// Reads HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each also in lower case (the upper-case
// name wins when both are set).
ProxyConfig ProxyFromEnvironment();

}  // namespace http
