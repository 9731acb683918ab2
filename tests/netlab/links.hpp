// The paths between two hosts in their own namespaces: a veth pair, and a vde wire's two ends (a
// tap and a vde_switch on each host) that wirefilter then joins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace nq::netlab {

// One host's end of a path: its namespace, its device there, and the device's IPv4 address (/24).
struct End {
  std::string ns;
  std::string device;
  std::string address;
};

// Adds a veth pair with one end in each namespace (no interface name ever exists outside them),
// gives the ends their addresses and brings them and loopback up. Each packet is one segment: a
// batch that the kernel would carry as one GSO packet would otherwise be dropped or kept whole by
// a loss rule, making the loss bursty. Throws std::runtime_error when a step fails.
void join_by_veth(const End& a, const End& b);

// Starts a vde_switch with a tap on each host, its control socket in the directory socket_a or
// socket_b (its log beside it), waits until both are ready and gives the taps their addresses.
// `wirefilter SOCKET_A:SOCKET_B` then carries packets between them. Throws std::runtime_error
// when a switch exits or is not ready within 5 s.
std::vector<std::unique_ptr<Process>> start_switches(const End& a, const std::string& socket_a, const End& b,
                                                     const std::string& socket_b);

}  // namespace nq::netlab
