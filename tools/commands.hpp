// The subcommands. Each takes the arguments after its name and returns the exit status;
// failures are thrown as CliError.
#pragma once

#include <string>
#include <vector>

namespace nqtool {

int run_keygen(const std::vector<std::string>& args);
int run_id(const std::vector<std::string>& args);
int run_listen(const std::vector<std::string>& args);
int run_connect(const std::vector<std::string>& args);
int run_ping(const std::vector<std::string>& args);
int run_demo(const std::vector<std::string>& args);
int run_expose(const std::vector<std::string>& args);
int run_forward(const std::vector<std::string>& args);

}  // namespace nqtool
