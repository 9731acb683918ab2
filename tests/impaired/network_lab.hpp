// Two hosts in their own network namespaces, joined by a veth pair that nftables can make lossy or
// silent, and optionally by a second path through a vde wire (tap - vde_switch - wirefilter -
// vde_switch - tap) that delays, reorders and duplicates, or by a router in a third namespace.
// Nothing is created outside the namespaces except the wire's unix sockets in a private
// temporary directory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netlab/namespaces.hpp"
#include "netlab/process.hpp"

namespace impaired {

namespace netlab = nq::netlab;

// Runs fn on a thread that has entered the named namespace; sockets it opens stay in it.
using netlab::run_in_namespace;

// Empty when labs can be built here (root, `ip netns`, nft, and with need_wire also vde and
// /dev/net/tun); otherwise the reason they cannot.
std::string lab_unavailable_reason(bool need_wire);

class Lab {
 public:
  static constexpr const char* kVethA = "10.201.0.1";
  static constexpr const char* kVethB = "10.201.0.2";
  static constexpr const char* kWireA = "10.202.0.1";
  static constexpr const char* kWireB = "10.202.0.2";
  // Hosts A and B on either side of a router (add_router).
  static constexpr const char* kRoutedA = "10.203.0.1";
  static constexpr const char* kRoutedB = "10.204.0.2";

  // Namespaces are named after the process id and the tag, so parallel runs do not collide.
  // Throws std::runtime_error when a step fails; what was built by then is removed.
  explicit Lab(const std::string& tag);
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab();

  const std::string& ns_a() const { return a_.name(); }
  const std::string& ns_b() const { return b_.name(); }

  // Adds the vde wire; wirefilter_args shape both directions (for example {"-d", "50+10"}).
  void add_wire(const std::vector<std::string>& wirefilter_args);
  // Drops percent of the UDP packets each host receives (0 removes the loss).
  void set_loss(int percent);
  // Drops every UDP packet each host receives, or lets them through again.
  void set_blackhole(bool on);
  // Sets the MTU of host A's and host B's end of the veth pair. A packet larger than the receiving
  // end's MTU is dropped there without a word, as by a narrow link that sends no ICMP.
  void set_mtu(int mtu_a, int mtu_b);
  // Adds a third namespace that routes between host A (kRoutedA, on a link of MTU mtu_a) and host B
  // (kRoutedB, on a link of MTU mtu_b). A packet too large for B's link is dropped at the router,
  // which tells A with an ICMP "fragmentation needed", as a router on the internet does.
  void add_router(int mtu_a, int mtu_b);
  // Drops ICMP "fragmentation needed" and ICMPv6 "packet too big" on both hosts, in and out.
  void block_icmp_too_big();
  // Waits until a UDP probe from host A to address_b (on host B) is answered.
  void wait_reachable(const std::string& address_b, std::chrono::milliseconds limit);

 private:
  // A private directory for the wire's sockets and logs; it goes with everything in it.
  struct PrivateDir {
    explicit PrivateDir(const std::string& prefix);
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();
    std::string path;
  };

  // Declared in the order they are made; they go in the reverse order.
  std::string base_;
  PrivateDir dir_;
  netlab::Namespace a_, b_;
  std::optional<netlab::Namespace> router_;
  std::vector<std::unique_ptr<netlab::Process>> wire_;
};

}  // namespace impaired
