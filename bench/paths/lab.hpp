// Two hosts, a client and a server, each in its own network namespace, joined by a veth pair and,
// for delayed paths, by a vde wire (tap - vde_switch - wirefilter - vde_switch - tap). A Shape
// puts one impairment on the path: loss by nftables on each host's input (TCP and UDP alike,
// both directions), loss of handshake packets only, delay by wirefilter, or a rate limit by a
// token bucket on each host's egress. Nothing exists outside the two namespaces except the wire's
// sockets in a private temporary directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netlab/namespaces.hpp"
#include "netlab/process.hpp"

namespace nq::bench {

using netlab::Process;

struct Shape {
  int loss_percent = 0;            // of every TCP and UDP packet each host receives
  int handshake_loss_percent = 0;  // of handshake packets only (see Lab::apply)
  int delay_ms = 0;                // one way, each direction; the path then runs through the wire
  int rate_kbit = 0;               // each direction; 0: no limit
  int mtu = 1500;                  // of both hosts' ends of the veth pair
};

class Lab {
 public:
  // Namespaces are named after this process, so parallel runs do not collide. Throws when a step
  // fails; what was built by then is removed.
  explicit Lab(const std::string& work_dir);
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& client_ns() const { return client_.name(); }
  const std::string& server_ns() const { return server_.name(); }

  // Replaces the previous shape. Handshake packets are QUIC long-header packets (first byte has
  // its top bit set), TCP segments with SYN set and TCP segments starting a TLS handshake record.
  void apply(const Shape& shape);
  // The server's address on the shaped path.
  std::string server_address() const;
  // Waits until a UDP probe from the client to the server's address is answered.
  void wait_reachable(std::chrono::milliseconds limit) const;

 private:
  void start_wire();

  // Declared in the order they are made; they go in the reverse order.
  std::string dir_;
  netlab::Namespace client_, server_;
  std::vector<std::unique_ptr<Process>> switches_;
  std::unique_ptr<Process> wirefilter_;
  int wire_delay_ms_ = -1;
  bool through_wire_ = false;
};

}  // namespace nq::bench
