// The test portal run as its own process, as the end-to-end tests use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child.h"

namespace testsupport {

struct PortalProcess {
  std::unique_ptr<Child> child;
  std::string addr, url, stateDir, serverCA, clientCA, requestsFile;

  // Starts test_portal with args and waits for its ready line; a failure is a test failure
  // and a null result.
  static std::unique_ptr<PortalProcess> Start(const std::vector<std::string>& args);
  ~PortalProcess();
  // The requests recorded so far, read from its file.
  std::vector<nlohmann::json> Requests() const;
};

// A fresh folder under the system's temporary folder, removed by the owner.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testsupport
