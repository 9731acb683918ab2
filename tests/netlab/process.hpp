// A program that runs beside this one, optionally inside a network namespace (through
// `ip netns exec`), its output kept in a log file. It is killed when this object goes, and by the
// kernel when this program dies in any way; its standard input is a pipe that stays open until
// then (the vde tools end when their console reaches its end). The kernel's signal comes when
// the creating thread ends, so create it from one that outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nq::netlab {

class Process {
 public:
  // An empty namespace runs the program where this one runs. Throws std::runtime_error when it
  // cannot be started.
  Process(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The exit status once it ended within `limit` (-1: killed by a signal); nothing when it is
  // still running then.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  pid_t pid() const noexcept { return pid_; }
  // SIGTERM, then SIGKILL after a grace period of two seconds.
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int console_ = -1;
};

}  // namespace nq::netlab
