// The command line of velmor: flags, environment, subcommands, the usage text and the
// checks every tunnel run must pass. Argument errors are plain text on standard error
// (also with --json, the display does not exist yet) with status 1, or 2 when the flag
// parser itself rejected a flag.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rivirivevi {

enum class subcommand { none, http, files, command, auth };

// What the command line settles for the rest of the run.
struct cliValues {
  subcommand sub = subcommand::none;
  int port = 0;                      // http PORT
  std::string path;                  // files PATH, as given
  std::vector<std::string> command;  // -- COMMAND ARGS…

  // Flags, after VELMOR_DOMAIN.
  std::string conduit;
  std::string hostname;
  std::string cert;
  std::string key;
  std::string cacert;
  std::string serverName;
  bool withKey = false;
  std::string apiKeyFlag;  // --api-key as given
  std::string portalURL;
  std::string passwordFlag;  // --password as given
  bool debug = false;
  std::string transport;
  bool json = false;
  bool noColor = false;
  bool version = false;
  int64_t reconnectAttempts = 10;

  // Settled by the tunnel checks.
  std::string apiKey;    // --api-key, $VELMOR_API_KEY or the configuration file
  std::string password;  // --password or $VELMOR_PASSWORD

  // Flags given explicitly anywhere on the command line (names without dashes).
  std::set<std::string, std::less<>> given;
  // Whether the flag was given on the command line, not merely set through VELMOR_DOMAIN.
  bool flagWasSet(std::string_view name) const { return given.find(name) != given.end(); }
};

// The command line either goes on with the values or ends the process with status
// after writing the texts.
struct argsOutcome {
  bool exit = false;
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
  cliValues values;
};

// Arguments after the program name: the flags (also read from VELMOR_DOMAIN), --version,
// the help flags and the subcommand with its argument.
argsOutcome parseArgs(const std::vector<std::string>& args);

// The checks of a tunnel run, in order, after the API key and the visitor password are
// settled into v. An outcome with exit set ends the process.
argsOutcome checkTunnelArgs(cliValues v);

std::string usageText();
// Writes the usage text to standard error.
void printUsage();

// Built-in defaults of the build.
std::string_view defaultConduit();
std::string_view defaultPortalURL();

}  // namespace rivirivevi
