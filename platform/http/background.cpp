/*
 * Runs a server's Serve loop on its own task and ties their lifetimes together: both ways of
 * stopping first end the server, then join the task.
 */
#include "platform/http/background.h"

namespace http {

BackgroundServer::BackgroundServer(std::string name, std::unique_ptr<Server> server,
                                   std::shared_ptr<net::Listener> listener,
                                   std::function<void(const base::Error&)> onError)
    : server_(std::move(server)) {
  serving_ = os::Spawn(std::move(name), [s = server_.get(), listener = std::move(listener),
                                         onError = std::move(onError)] {
    base::Error err = s->Serve(listener);
    if (err && !(err == ErrServerClosed()) && onError) onError(err);
  });
}

BackgroundServer::~BackgroundServer() {
  // Close before Join, so that Serve can return; the task holds a raw pointer to the server.
  server_->Close();
  serving_.Join();
}

base::Error BackgroundServer::Shutdown(net::Deadline deadline) {
  base::Error err = server_->Shutdown(deadline);
  serving_.Join();
  return err;
}

}  // namespace http
