// A program run inside a network namespace (through `ip netns exec`), its output kept in a log
// file. It is killed when this object goes, and by the kernel when this program dies; its
// standard input is a pipe that stays open until then (the vde tools end when their console
// reaches its end).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nq::bench {

// Runs a program (no shell) to completion; its exit status, or -1 when it did not exit normally.
// Its output goes to `output` when given.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);
// run_command that throws with the program's output when it fails.
void must(const std::vector<std::string>& argv);

class Process {
 public:
  // An empty namespace runs the program where this one runs.
  Process(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The exit status once it ended within `limit` (-1: killed by a signal); nothing when it is
  // still running then.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  pid_t pid() const noexcept { return pid_; }
  // SIGTERM, then SIGKILL after a grace period.
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int console_ = -1;
};

// What a fatal signal must undo: children to kill and namespaces to remove. The handler is
// installed once; it undoes what is registered and re-raises the signal.
void remember_child(pid_t pid);
void forget_child(pid_t pid);
void remember_namespace(const std::string& name);
void forget_namespace(const std::string& name);

}  // namespace nq::bench
