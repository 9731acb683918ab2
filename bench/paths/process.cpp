/*
 * Runs external programs in two ways: run_command waits for one and collects its output, while
 * Process leaves one running with a log and an open standard input. Live children and registered
 * namespaces sit in fixed global tables of atomics, so the fatal-signal handler can clean up
 * without locks or allocation. A child is entered after the fork and removed once it has been
 * reaped, because the kernel may then give its pid to another program.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nq::bench {
namespace {

// Size of both tables. When all slots are taken a new entry is not recorded, and the signal
// handler will not see it.
constexpr int kSlots = 64;
// Zero marks a free slot.
std::atomic<pid_t> g_children[kSlots];
// The path is stored in full because the handler cannot build strings. It may be read only while
// used is true.
struct NamespaceSlot {
  std::atomic<bool> used{false};
  char path[160] = {};
};
NamespaceSlot g_namespaces[kSlots];

// exchange empties each slot as it is read, so no entry is handled twice. Resetting the default
// action and raising again makes the program end by the original signal, so its parent sees the
// true cause.
void emergency_cleanup(int signal_number) {
  for (auto& slot : g_children) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // What `ip netns del` does, in calls a signal handler may make.
  for (auto& slot : g_namespaces) {
    if (!slot.used.exchange(false)) continue;
    ::umount2(slot.path, MNT_DETACH);
    ::unlink(slot.path);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_emergency_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int s : {SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, emergency_cleanup);
  });
}

// The pointers refer into argv's own strings, so argv must outlive the result and stay unchanged.
// The closing null ends the list for exec.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* output) {
  auto args = c_args(argv);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies that dup2 makes on 1 and
  // 2 do not carry the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  if (spawned != 0) {
    ::close(fds[0]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (output) *output = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return -1;
  }
  std::array<char, 4096> buffer;
  // Output is drained before waitpid: a child that fills the pipe would block, and waiting for it
  // first would never end. The end of the pipe is seen because the parent's write end is already
  // closed.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(const std::vector<std::string>& argv) {
  std::string output;
  const int status = run_command(argv, &output);
  if (status == 0) return;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  throw std::runtime_error("'" + line + "' failed (status " + std::to_string(status) + "): " + output);
}

Process::Process(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path) {
  install_emergency_cleanup();
  std::vector<std::string> full;
  // `ip netns exec` replaces itself with the program, so pid_ is the program's own pid and signals
  // reach it directly.
  if (!ns.empty()) full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  // Built before the fork, since allocating in the child could hang on a lock another thread held.
  auto args = c_args(full);
  // Close-on-exec matters here: a write end inherited by some other program would keep this one's
  // standard input open after console_ is closed.
  int console[2];
  if (::pipe2(console, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Taken before the fork so the child can tell whether the parent died before prctl took effect;
  // no death signal would come then, so it exits at once.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the parent may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(console[0], 0);
    // Without a log file the program still runs and writes to this process's own output.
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

// After a completed wait pid_ is -1 and only the pipe is left to close. Otherwise the child is
// killed without a grace period and reaped, so no zombie stays.
Process::~Process() {
  if (console_ >= 0) ::close(console_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    forget_child(pid_);
  }
}

// waitpid has no timeout, so this polls every 500 microseconds; a measured end can be late by
// about that much. The child is checked before the deadline, so a limit of 0 still collects one
// that has ended. Its status is kept, and later calls return it at once.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      forget_child(pid_);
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

void remember_child(pid_t pid) {
  install_emergency_cleanup();
  for (auto& slot : g_children) {
    // A failed exchange overwrites the expected value with the slot's content, so it is set afresh
    // for each slot.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void remember_namespace(const std::string& name) {
  install_emergency_cleanup();
  const std::string path = "/run/netns/" + name;
  for (auto& slot : g_namespaces) {
    if (slot.used.load()) continue;
    // The path is written before used is set, so a signal arriving in between skips the slot
    // instead of reading half a path.
    std::snprintf(slot.path, sizeof slot.path, "%s", path.c_str());
    slot.used.store(true);
    return;
  }
}

void forget_namespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  for (auto& slot : g_namespaces)
    if (slot.used.load() && path == slot.path) slot.used.store(false);
}

}  // namespace nq::bench
