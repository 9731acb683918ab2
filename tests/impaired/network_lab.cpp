#include "network_lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace impaired {
namespace {

constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kPrefix = "nqimp-";
constexpr const char* kTable = "nqimp";

// What a fatal signal or an abort (the watchdog's, a crash) must still undo. Filled and read
// without locks so that the signal handler can use it.
constexpr int kSlots = 64;
std::atomic<pid_t> g_children[kSlots];
struct NamespaceSlot {
  std::atomic<bool> used{false};
  char path[160] = {};
};
NamespaceSlot g_namespaces[kSlots];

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

void remember_child(pid_t pid) {
  for (auto& slot : g_children) {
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
  const std::string path = kNetnsDir + name;
  for (auto& slot : g_namespaces) {
    if (slot.used.load()) continue;
    std::snprintf(slot.path, sizeof slot.path, "%s", path.c_str());
    slot.used.store(true);
    return;
  }
}

void forget_namespace(const std::string& name) {
  const std::string path = kNetnsDir + name;
  for (auto& slot : g_namespaces)
    if (slot.used.load() && path == slot.path) slot.used.store(false);
}

void check(const CommandResult& result, const std::vector<std::string>& argv) {
  if (result.status == 0) return;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  throw std::runtime_error("'" + line + "' failed (status " + std::to_string(result.status) + "): " + result.output);
}

void must(const std::vector<std::string>& argv) { check(run_command(argv), argv); }

// Whether pid is a live process. Two test programs share this lab and run side by side under
// CTest, so any live owner counts, whatever the program; a dead one may linger as a zombie. A pid
// reused by an unrelated program only delays the sweep until that process ends.
bool live_process(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');  // the program name may hold spaces and parentheses
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
}

// Namespaces and directories of earlier runs that were killed outright (SIGKILL leaves no chance
// to clean up); the names carry the process id, so only those of dead processes are taken.
void sweep_stale() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    for (const auto& dir : {std::string(kNetnsDir), std::string("/tmp/")}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
        if (pid <= 0 || live_process(pid)) continue;
        if (dir == kNetnsDir) run_command({"ip", "netns", "del", name});
        else std::filesystem::remove_all(entry.path(), ec);
      }
    }
  });
}

}  // namespace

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

std::string lab_unavailable_reason(bool need_wire) {
  if (::geteuid() != 0) return "needs root to create network namespaces and nftables rules";
  if (auto r = run_command({"ip", "netns", "list"}); r.status != 0) return "`ip netns` unavailable: " + r.output;
  if (auto r = run_command({"nft", "--version"}); r.status != 0) return "nft unavailable: " + r.output;
  // Namespaces and nf_tables need kernel support and privileges a container may withhold.
  const std::string probe = kPrefix + std::to_string(::getpid()) + "-probe";
  std::string reason;
  if (auto r = run_command({"ip", "netns", "add", probe}); r.status != 0) return "cannot add a namespace: " + r.output;
  if (auto r = run_command({"ip", "netns", "exec", probe, "nft", "add", "table", "inet", kTable}); r.status != 0)
    reason = "nftables unusable in a namespace: " + r.output;
  run_command({"ip", "netns", "del", probe});
  if (!reason.empty() || !need_wire) return reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun missing: vde cannot make tap devices";
  for (const char* tool : {"vde_switch", "wirefilter"})
    if (run_command({tool, "--help"}).status == -1) return std::string(tool) + " not installed (Debian package vde2)";
  return {};
}

void run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      const int fd = ::open((kNetnsDir + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open namespace " + ns + ": " + std::strerror(errno));
      const int entered = ::setns(fd, CLONE_NEWNET);
      const int error = errno;
      ::close(fd);
      if (entered != 0) throw std::runtime_error("cannot enter namespace " + ns + ": " + std::strerror(error));
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// --- Child --------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int console[2];
  if (::pipe2(console, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the parent has other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

Child::~Child() {
  if (console_ >= 0) ::close(console_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // the vde tools remove their sockets and exit
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  forget_child(pid_);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  forget_child(pid_);
  pid_ = -1;
  return false;
}

// --- Lab ----------------------------------------------------------------------------------

Lab::Lab(const std::string& tag) {
  install_emergency_cleanup();
  sweep_stale();
  const std::string base = kPrefix + std::to_string(::getpid()) + "-" + tag;
  try {
    std::string dir_template = "/tmp/" + base + "-XXXXXX";
    if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    for (auto* ns : {&ns_a_, &ns_b_}) {
      const std::string name = base + (ns == &ns_a_ ? "-a" : "-b");
      must({"ip", "netns", "add", name});
      *ns = name;
      remember_namespace(name);
    }
    // Both ends are created inside the namespaces: no interface name ever exists outside them.
    must({"ip", "link", "add", "va", "netns", ns_a_, "type", "veth", "peer", "name", "vb", "netns", ns_b_});
    for (const auto& [ns, dev, address] : {std::tuple{ns_a_, "va", kVethA}, std::tuple{ns_b_, "vb", kVethB}}) {
      must({"ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", dev});
      // One segment per packet: a batch that the kernel would carry as one GSO packet would
      // otherwise be dropped or kept whole, making the loss bursty.
      must({"ip", "-n", ns, "link", "set", dev, "gso_max_segs", "1", "up"});
      must({"ip", "-n", ns, "link", "set", "lo", "up"});
      nft(ns, {"add", "table", "inet", kTable});
      // The blackhole chain runs first; both drop on input, so senders see no local error.
      nft(ns, {"add", "chain", "inet", kTable, "blackhole", "{", "type", "filter", "hook", "input", "priority", "-10",
               ";", "}"});
      nft(ns, {"add", "chain", "inet", kTable, "loss", "{", "type", "filter", "hook", "input", "priority", "0", ";",
               "}"});
    }
  } catch (...) {
    teardown();
    throw;
  }
}

Lab::~Lab() { teardown(); }

void Lab::teardown() noexcept {
  wire_.clear();
  for (auto* ns : {&ns_a_, &ns_b_}) {
    if (ns->empty()) continue;
    run_command({"ip", "netns", "del", *ns});
    forget_namespace(*ns);
    ns->clear();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

void Lab::nft(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

void Lab::add_wire(const std::vector<std::string>& wirefilter_args) {
  const std::string switch_a = dir_ + "/switch-a", switch_b = dir_ + "/switch-b";
  wire_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"ip", "netns", "exec", ns_a_, "vde_switch", "-s", switch_a, "-t", "ta"},
      dir_ + "/switch-a.log"));
  wire_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"ip", "netns", "exec", ns_b_, "vde_switch", "-s", switch_b, "-t", "tb"},
      dir_ + "/switch-b.log"));
  // wirefilter connects to the switches' control sockets, which appear once they run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(switch_a + "/ctl") || !std::filesystem::exists(switch_b + "/ctl") ||
         run_command({"ip", "-n", ns_a_, "link", "show", "ta"}).status != 0 ||
         run_command({"ip", "-n", ns_b_, "link", "show", "tb"}).status != 0) {
    for (auto& child : wire_)
      if (!child->running()) throw std::runtime_error("vde_switch exited; see its log in " + dir_);
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vde switches not ready within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& [ns, dev, address] : {std::tuple{ns_a_, "ta", kWireA}, std::tuple{ns_b_, "tb", kWireB}}) {
    must({"ip", "-n", ns, "addr", "add", std::string(address) + "/24", "dev", dev});
    must({"ip", "-n", ns, "link", "set", dev, "up"});
  }
  std::vector<std::string> argv{"ip", "netns", "exec", ns_a_, "wirefilter", "-v", switch_a + ":" + switch_b};
  argv.insert(argv.end(), wirefilter_args.begin(), wirefilter_args.end());
  wire_.push_back(std::make_unique<Child>(argv, dir_ + "/wirefilter.log"));
}

void Lab::set_loss(int percent) {
  for (const auto& ns : {ns_a_, ns_b_}) {
    nft(ns, {"flush", "chain", "inet", kTable, "loss"});
    if (percent > 0)
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<",
               std::to_string(percent), "drop"});
  }
}

void Lab::set_blackhole(bool on) {
  for (const auto& ns : {ns_a_, ns_b_}) {
    nft(ns, {"flush", "chain", "inet", kTable, "blackhole"});
    if (on) nft(ns, {"add", "rule", "inet", kTable, "blackhole", "meta", "l4proto", "udp", "drop"});
  }
}

void Lab::set_mtu(int mtu_a, int mtu_b) {
  must({"ip", "-n", ns_a_, "link", "set", "va", "mtu", std::to_string(mtu_a)});
  must({"ip", "-n", ns_b_, "link", "set", "vb", "mtu", std::to_string(mtu_b)});
}

void Lab::block_icmp_too_big() {
  for (const auto& ns : {ns_a_, ns_b_}) {
    for (const char* hook : {"input", "output"}) {
      const std::string chain = std::string("icmp_") + hook;
      nft(ns, {"add", "chain", "inet", kTable, chain, "{", "type", "filter", "hook", hook, "priority", "-20", ";", "}"});
      nft(ns, {"add", "rule", "inet", kTable, chain, "icmp", "type", "destination-unreachable", "icmp", "code",
               "frag-needed", "drop"});
      nft(ns, {"add", "rule", "inet", kTable, chain, "icmpv6", "type", "packet-too-big", "drop"});
    }
  }
}

void Lab::wait_reachable(const std::string& address_b, std::chrono::milliseconds limit) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } echo, probe;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_b.c_str(), &target.sin_addr) != 1) throw std::runtime_error("bad address");
  run_in_namespace(ns_b_, [&] {
    echo.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof target;
    if (echo.fd < 0 || ::bind(echo.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        ::getsockname(echo.fd, reinterpret_cast<sockaddr*>(&target), &length) != 0)
      throw std::runtime_error("probe socket in " + ns_b_ + ": " + std::strerror(errno));
  });
  run_in_namespace(ns_a_, [&] { probe.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (probe.fd < 0) throw std::runtime_error("probe socket in " + ns_a_);
  // Host A sends, host B echoes from the same thread; the first answer proves the path.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const char ping[] = "probe";
  char buffer[64];
  while (std::chrono::steady_clock::now() < deadline) {
    ::sendto(probe.fd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    const auto round_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < round_end) {
      pollfd fds[2] = {{echo.fd, POLLIN, 0}, {probe.fd, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(echo.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) ::sendto(echo.fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
      }
      if ((fds[1].revents & POLLIN) && ::recv(probe.fd, buffer, sizeof buffer, 0) > 0) return;
    }
  }
  throw std::runtime_error("no UDP answer from " + address_b + " within " + std::to_string(limit.count()) + " ms");
}

}  // namespace impaired
