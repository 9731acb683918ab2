/*
 * Runs a child program with its output sent into a pipe, drains that pipe to the end, then
 * collects the exit status. A program that cannot start gives status -1 and a message instead of
 * an exception. The throwing variant builds on this and puts the joined command line, status and
 * output into its error.
 */
#include "command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace nq::netlab {

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 are not close-on-exec, so the child keeps 1 and 2 while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {-1, "cannot run " + argv[0] + ": " + std::strerror(spawned)};
  }
  // Reading comes before waitpid because a child facing a full pipe blocks until someone reads.
  // End of file arrives only once all write ends are closed, including the parent's own.
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n > 0) result.output.append(buffer.data(), static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void must(const std::vector<std::string>& argv) {
  const CommandResult result = run_command(argv);
  if (result.status == 0) return;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  throw std::runtime_error("'" + line + "' failed (status " + std::to_string(result.status) + "): " + result.output);
}

}  // namespace nq::netlab
