/*
 * Starts the test portal as a child process and learns from its first output line where it listens
 * and keeps its files. That line is a JSON object whose fields fill the struct. Requests later
 * reads the log the portal named there, one JSON value per line.
 */
#include "tests/support/portalproc.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace testsupport {

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl then holds the real path;
  // failure gives an empty string.
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::unique_ptr<PortalProcess> PortalProcess::Start(const std::vector<std::string>& args) {
  auto p = std::make_unique<PortalProcess>();
  std::vector<std::string> argv = {TEST_PORTAL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  p->child = Child::Start(argv, {{"PATH", "/usr/bin:/bin"}});
  if (!p->child) {
    ADD_FAILURE() << "cannot start " << TEST_PORTAL_BIN;
    return nullptr;
  }
  if (!p->child->WaitForOutput("\n")) {
    ADD_FAILURE() << "test portal never got ready: " << p->child->Err();
    return nullptr;
  }
  std::string out = p->child->Out();
  // With exceptions off, malformed text becomes a discarded value, which the is_object check turns
  // away.
  nlohmann::json ready = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (!ready.is_object() || !ready.value("ready", false)) {
    ADD_FAILURE() << "bad ready line: " << out;
    return nullptr;
  }
  p->addr = ready.value("addr", "");
  p->url = ready.value("url", "");
  p->stateDir = ready.value("state_dir", "");
  p->serverCA = ready.value("server_ca", "");
  p->clientCA = ready.value("client_ca", "");
  p->requestsFile = ready.value("requests", "");
  return p;
}

PortalProcess::~PortalProcess() {
  if (child) {
    // SIGTERM lets the portal shut itself down; Wait resorts to SIGKILL only when its default time
    // runs out.
    child->Signal(SIGTERM);
    child->Wait();
  }
}

std::vector<nlohmann::json> PortalProcess::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(requestsFile);
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

}  // namespace testsupport
