/*
 * Forks a child, wires its standard input to a pipe and its output to a log, then tracks it by pid
 * until it is reaped. wait() does the reaping while the object lives; running() and stop() go
 * through it, and the destructor kills and reaps what is left. A pid above zero means not yet
 * reaped, so signals go out only then.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "emergency_cleanup.hpp"

namespace nq::netlab {

Process::Process(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<std::string> full;
  if (!ns.empty()) full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int console[2];
  // Close-on-exec keeps the write end out of the program itself, where a copy would hold the pipe
  // open after console_ is closed. The dup2 copy on descriptor 0 does not inherit the flag and
  // survives exec.
  if (::pipe2(console, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the parent may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would not come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(console[0], 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(console[0]);
  if (log >= 0) ::close(log);
  if (pid_ < 0) {
    ::close(console[1]);
    throw std::runtime_error("fork failed");
  }
  console_ = console[1];
  remember_child(pid_);
}

Process::~Process() {
  if (console_ >= 0) ::close(console_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    forget_child(pid_);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      forget_child(pid_);
      // Once reaped, the number may go to another process, so it is dropped here; later calls
      // return the stored status_.
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

}  // namespace nq::netlab
