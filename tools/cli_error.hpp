// The one way a subcommand fails: a message for the shell user and the exit status to leave with.
#pragma once

#include <stdexcept>
#include <string>

namespace nqtool {

// Exit statuses, one per kind of failure a script may want to tell apart.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,      // the transfer, ping or demo did not complete
  kExitUsage = 2,       // bad command line
  kExitSeedFile = 3,    // seed file missing, unreadable, too open, malformed or already there
  kExitAddress = 4,     // address unparsable or not bindable
  kExitConnection = 5,  // the connection was refused or closed before the work was done
};

class CliError : public std::runtime_error {
 public:
  CliError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

}  // namespace nqtool
