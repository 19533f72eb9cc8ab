/*
 * Starts a session and ends it again. Start checks its input, builds the shared core and spawns
 * the three tasks on it; the remaining calls pass straight to the core. Ending has two steps:
 * Shutdown, which Close also uses, and the joins, which only the destructor does.
 */
#include "platform/mux/session.h"

#include "platform/mux/core.h"

namespace mux {

base::Result<SessionPtr> Client(net::ConnPtr conn, Config cfg) {
  return Session::Start(std::move(conn), std::move(cfg), true);
}

base::Result<SessionPtr> Server(net::ConnPtr conn, Config cfg) {
  return Session::Start(std::move(conn), std::move(cfg), false);
}

base::Result<SessionPtr> Session::Start(net::ConnPtr conn, Config cfg, bool client) {
  if (!conn) return base::New("mux: no connection");
  if (base::Error err = VerifyConfig(cfg)) return err;
  auto core = std::make_shared<detail::SessionCore>(std::move(conn), std::move(cfg), client);
  auto s = std::make_shared<Session>(Key(), core);
  // The tasks hold the core, not the Session: holding the Session would keep its destructor from
  // running.
  s->recv_ = os::Spawn("mux-recv", [core] { core->RecvLoop(); });
  s->send_ = os::Spawn("mux-send", [core] { core->SendLoop(); });
  s->timer_ = os::Spawn("mux-timer", [core] { core->TimerLoop(); });
  return s;
}

Session::Session(Key, std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

// Shutdown comes first, or the joins would wait for loops still at work. Must not run on one of
// the three tasks, which would then join itself.
Session::~Session() {
  core_->Shutdown(ErrSessionShutdown());
  recv_.Join();
  send_.Join();
  timer_.Join();
}

base::Result<StreamPtr> Session::AcceptStream() { return core_->AcceptStream(); }
base::Result<StreamPtr> Session::OpenStream() { return core_->OpenStream(); }

base::Error Session::Close() {
  core_->Shutdown(ErrSessionShutdown());
  return {};
}

bool Session::IsClosed() const { return core_->IsClosed(); }
int Session::NumStreams() const { return core_->NumStreams(); }
base::Error Session::Wait() const { return core_->Wait(); }

}  // namespace mux
