// A connection that hands every call to an inner one, so a wrapper overrides only the
// calls it changes.
#pragma once

#include <string>
#include <utility>

#include "platform/net/conn.h"

namespace net {

class WrappedConn : public Conn {
 public:
  explicit WrappedConn(ConnPtr inner) : inner_(std::move(inner)) {}

  IOResult Read(Bytes p) override { return inner_->Read(p); }
  IOResult Write(ConstBytes p) override { return inner_->Write(p); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  // SetDeadline is left to Conn's, which goes through these two, so a wrapper that
  // overrides either one sees both kinds of call.
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }

 protected:
  Conn& Inner() const { return *inner_; }

 private:
  ConnPtr inner_;
};

}  // namespace net
