/*
 * Keeps fixed tables of child pids and namespace paths that a signal handler can walk without
 * locking or allocating. Registering an entry first makes sure the handler is installed, then
 * claims a free slot; forgetting clears the slot. The handler takes each entry out as it kills the
 * child or detaches and unlinks the namespace, then lets the signal end the process.
 */
#include "emergency_cleanup.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace nq::netlab {
namespace {

// Filled and read without locks so that the signal handler can use them.
constexpr int kSlots = 64;
// Zero marks a free slot.
std::atomic<pid_t> g_children[kSlots];
struct NamespaceSlot {
  std::atomic<bool> used{false};
  char path[160] = {};
};
NamespaceSlot g_namespaces[kSlots];

std::string namespace_path(const std::string& name) { return "/run/netns/" + name; }

void emergency_cleanup(int signal_number) {
  for (auto& slot : g_children) {
    // The exchange empties the slot as it reads it, so a second signal arriving meanwhile does not
    // handle the same child again.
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

}  // namespace

void remember_child(pid_t pid) {
  install_emergency_cleanup();
  for (auto& slot : g_children) {
    // Reset for each slot, because a failed compare_exchange_strong overwrites it with the pid
    // found there.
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
  const std::string path = namespace_path(name);
  for (auto& slot : g_namespaces) {
    if (slot.used.load()) continue;
    // The path is written before used is set, so a handler that sees the flag finds a complete
    // path. The buffer fits names of up to 148 characters: 160 less 11 for the prefix and one for
    // the terminator.
    std::snprintf(slot.path, sizeof slot.path, "%s", path.c_str());
    slot.used.store(true);
    return;
  }
}

void forget_namespace(const std::string& name) {
  const std::string path = namespace_path(name);
  for (auto& slot : g_namespaces)
    if (slot.used.load() && path == slot.path) slot.used.store(false);
}

}  // namespace nq::netlab
