#include "network_lab.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "netlab/command.hpp"
#include "netlab/links.hpp"
#include "netlab/reachability.hpp"

namespace impaired {
namespace {

using netlab::must;
using netlab::nft;
using netlab::run_command;

constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kPrefix = "nqimp-";
constexpr const char* kTable = "nqimp";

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

// Namespaces and directories are named after the process id and the tag, so parallel runs do not
// collide; the sweep of dead runs' leftovers comes first.
std::string lab_base(const std::string& tag) {
  sweep_stale();
  return kPrefix + std::to_string(::getpid()) + "-" + tag;
}

}  // namespace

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

// --- Lab ----------------------------------------------------------------------------------

Lab::PrivateDir::PrivateDir(const std::string& prefix) : path("/tmp/" + prefix + "-XXXXXX") {
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
}

Lab::PrivateDir::~PrivateDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Lab::Lab(const std::string& tag)
    : base_(lab_base(tag)), dir_(base_), a_(base_ + "-a"), b_(base_ + "-b") {
  netlab::join_by_veth({ns_a(), "va", kVethA}, {ns_b(), "vb", kVethB});
  for (const auto& ns : {ns_a(), ns_b()}) {
    nft(ns, {"add", "table", "inet", kTable});
    // The blackhole chain runs first; both drop on input, so senders see no local error.
    nft(ns, {"add", "chain", "inet", kTable, "blackhole", "{", "type", "filter", "hook", "input", "priority", "-10",
             ";", "}"});
    nft(ns, {"add", "chain", "inet", kTable, "loss", "{", "type", "filter", "hook", "input", "priority", "0", ";",
             "}"});
  }
}

Lab::~Lab() {
  // SIGTERM first: the vde tools remove their sockets and exit.
  for (auto& child : wire_) child->stop();
}

void Lab::add_wire(const std::vector<std::string>& wirefilter_args) {
  const std::string switch_a = dir_.path + "/switch-a", switch_b = dir_.path + "/switch-b";
  for (auto& s : netlab::start_switches({ns_a(), "ta", kWireA}, switch_a, {ns_b(), "tb", kWireB}, switch_b))
    wire_.push_back(std::move(s));
  std::vector<std::string> argv{"wirefilter", "-v", switch_a + ":" + switch_b};
  argv.insert(argv.end(), wirefilter_args.begin(), wirefilter_args.end());
  wire_.push_back(std::make_unique<netlab::Process>(ns_a(), argv, dir_.path + "/wirefilter.log"));
}

void Lab::set_loss(int percent) {
  for (const auto& ns : {ns_a(), ns_b()}) {
    nft(ns, {"flush", "chain", "inet", kTable, "loss"});
    if (percent > 0)
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<",
               std::to_string(percent), "drop"});
  }
}

void Lab::set_blackhole(bool on) {
  for (const auto& ns : {ns_a(), ns_b()}) {
    nft(ns, {"flush", "chain", "inet", kTable, "blackhole"});
    if (on) nft(ns, {"add", "rule", "inet", kTable, "blackhole", "meta", "l4proto", "udp", "drop"});
  }
}

void Lab::set_mtu(int mtu_a, int mtu_b) {
  must({"ip", "-n", ns_a(), "link", "set", "va", "mtu", std::to_string(mtu_a)});
  must({"ip", "-n", ns_b(), "link", "set", "vb", "mtu", std::to_string(mtu_b)});
}

void Lab::add_router(int mtu_a, int mtu_b) {
  constexpr const char* kRouterA = "10.203.0.254";
  constexpr const char* kRouterB = "10.204.0.254";
  router_.emplace(base_ + "-r");
  const std::string& r = router_->name();
  netlab::join_by_veth({ns_a(), "ra", kRoutedA}, {r, "r-a", kRouterA});
  netlab::join_by_veth({r, "r-b", kRouterB}, {ns_b(), "rb", kRoutedB});
  must({"ip", "-n", ns_a(), "route", "add", "10.204.0.0/24", "via", kRouterA});
  must({"ip", "-n", ns_b(), "route", "add", "10.203.0.0/24", "via", kRouterB});
  must({"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
  for (const auto& [ns, device, mtu] : {std::tuple{ns_a(), "ra", mtu_a}, std::tuple{r, "r-a", mtu_a},
                                        std::tuple{r, "r-b", mtu_b}, std::tuple{ns_b(), "rb", mtu_b}})
    must({"ip", "-n", ns, "link", "set", device, "mtu", std::to_string(mtu)});
}

void Lab::block_icmp_too_big() {
  for (const auto& ns : {ns_a(), ns_b()}) {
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
  netlab::wait_reachable(ns_a(), ns_b(), address_b, limit);
}

}  // namespace impaired
