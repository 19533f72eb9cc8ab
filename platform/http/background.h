// A server together with the task that runs its Serve loop, so that stopping one also
// ends the other: the loopback servers of the tunnel are started and stopped this way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/os/task.h"

namespace http {

class BackgroundServer {
 public:
  // Runs server.Serve(listener) on a task named name; onError gets what Serve returns
  // other than ErrServerClosed.
  BackgroundServer(std::string name, std::unique_ptr<Server> server, std::shared_ptr<net::Listener> listener,
                   std::function<void(const base::Error&)> onError = {});
  // Closes the server and waits for its tasks.
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // Server::Shutdown, then waits for the Serve task.
  base::Error Shutdown(net::Deadline deadline);

 private:
  std::unique_ptr<Server> server_;
  os::Task serving_;
};

}  // namespace http
