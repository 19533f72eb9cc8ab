// `files PATH`: the folder's own HTTP server on a loopback port. Files go out with the
// usual conditional and range handling, a folder as its "index.html" or else as the
// branded listing page "dir". Paths never leave the shared folder, also not through a
// symbolic link inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/background.h"
#include "platform/http/server.h"
#include "platform/base/result.h"
#include "platform/os/rootdir.h"

namespace rivirivevi {

class brandedFileServer : public http::Handler {
 public:
  explicit brandedFileServer(std::string root) : root_(std::move(root)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Answers for one cleaned path.
  void serve(http::ResponseWriter& w, http::Request& r, const std::string& name);
  // Writes the listing of an open folder.
  void serveDirListing(http::ResponseWriter& w, http::Request& r, const os::RootFile& dir, const std::string& name);

 private:
  os::RootDir root_;
};

// Maps an open or metadata error to 404, 403 or 500 with a plain-text body. A path that
// leads out of the shared folder is 403.
void fileError(http::ResponseWriter& w, http::Request& r, const base::Error& err);
// A 301 to target (a relative reference), with the request's query kept.
void localRedirect(http::ResponseWriter& w, http::Request& r, std::string target);

// "512 B", "1.5 KiB", "1.0 MiB".
std::string humanSize(int64_t n);
// An entry's name as a relative link: percent-encoded as a path, with "./" in front when a
// ":" would otherwise read as a scheme.
std::string entryHref(std::string_view name);
// The path with repeated slashes, "." and ".." resolved, rooted at "/", no trailing slash
// except for "/" itself.
std::string cleanURLPath(std::string_view p);
// "2006-01-02 15:04" in local time.
std::string listingTime(os::WallTime t);

// A file server serving on a loopback port, stopped by the shutdown of the main loop.
struct startedFileServer {
  int port = 0;
  std::shared_ptr<http::BackgroundServer> server;
};

// The start-up step of `files PATH`: listens on 127.0.0.1 (a port the system chooses),
// serves brandedFileServer over path in a task of its own and writes the diagnostic
// "serving files from PATH on 127.0.0.1:PORT". The error reads "files: listen: …".
base::Result<startedFileServer> startFileServer(const std::string& path);

}  // namespace rivirivevi
