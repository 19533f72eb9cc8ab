#include "rivirivevi/transport.h"

#include <string>

namespace rivirivevi {

const net::Error& errTransportRefused() {
  static const net::Error e = net::New("transport refused by network; try a lower rung");
  return e;
}

const net::Error& errHostnameInUse() {
  static const net::Error e = net::New("hostname already in use by another client");
  return e;
}

net::Error checkTransportName(std::string_view transport) {
  if (transport.empty()) return {};
  std::string names;
  for (std::string_view n : rungNames) {
    if (n == transport) return {};
    if (!names.empty()) names += ", ";
    names += n;
  }
  return net::Errorf("unknown transport %q (want one of: %s)", transport, names);
}

}  // namespace rivirivevi
