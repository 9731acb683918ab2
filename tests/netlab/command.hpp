// Running a program to completion and reading what it printed, without a shell.
#pragma once

#include <string>
#include <vector>

namespace nq::netlab {

struct CommandResult {
  int status = -1;     // exit status, or -1 when it did not exit normally or could not start
  std::string output;  // stdout and stderr together
};

// Runs a program (no shell) to completion, its standard input /dev/null.
CommandResult run_command(const std::vector<std::string>& argv);
// run_command that throws std::runtime_error with the program's output when it fails.
void must(const std::vector<std::string>& argv);

}  // namespace nq::netlab
