// SIGINT and SIGTERM ask a running subcommand to stop at its next poll; SIGPIPE is ignored so
// that a closed output shows up as a write error.
#pragma once

namespace nqtool {

void install_signal_handlers();
bool stop_requested();

}  // namespace nqtool
