#include "rivirivevi/auth.h"

#include "platform/os/term.h"

namespace rivirivevi {

net::Error runAuthLogin(const std::string&) { return net::New("browser sign-in is not available yet"); }

net::Error runAuthLoginWithKey(const std::string&, net::Reader&, bool) {
  return net::New("sign-in with an API key is not available yet");
}

bool stdinIsTerminal() { return os::IsCharDevice(0); }

}  // namespace rivirivevi
