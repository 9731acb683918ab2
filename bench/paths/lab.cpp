/*
 * Builds the two hosts and turns a Shape into firewall rules, an MTU, a token bucket and, for
 * delay, a running wire. The constructor leaves an empty loss chain on each host, which apply then
 * flushes and refills. The wire is started by the first delayed shape and kept; later shapes just
 * move server_address between the veth and the wire. An address must therefore be read after the
 * apply it belongs to.
 */
#include "lab.hpp"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "netlab/command.hpp"
#include "netlab/links.hpp"
#include "netlab/namespaces.hpp"
#include "netlab/reachability.hpp"

namespace nq::bench {
namespace {

using netlab::must;
using netlab::nft;
using netlab::run_command;

constexpr const char* kClientVeth = "10.203.0.1";
constexpr const char* kServerVeth = "10.203.0.2";
constexpr const char* kClientWire = "10.204.0.1";
constexpr const char* kServerWire = "10.204.0.2";
constexpr const char* kTable = "nqbench";
// The token bucket's queue holds this much delay's worth of the rate, as a router's would.
constexpr int kQueueMs = 100;

std::string percent_rule(int percent) { return std::to_string(percent); }

}  // namespace

// The chain hooks input without naming a device, so its rules count for packets from the veth and
// from the wire alike. It has to exist before apply, which flushes it first.
Lab::Lab(const std::string& work_dir)
    : dir_(work_dir),
      client_("nqbench-" + std::to_string(::getpid()) + "-client"),
      server_("nqbench-" + std::to_string(::getpid()) + "-server") {
  netlab::join_by_veth({client_ns(), "vc", kClientVeth}, {server_ns(), "vs", kServerVeth});
  for (const auto& ns : {client_ns(), server_ns()}) {
    nft(ns, {"add", "table", "inet", kTable});
    nft(ns, {"add", "chain", "inet", kTable, "loss", "{", "type", "filter", "hook", "input", "priority", "0", ";",
             "}"});
  }
}

void Lab::start_wire() {
  switches_ = netlab::start_switches({client_ns(), "tc", kClientWire}, dir_ + "/switch-client",
                                     {server_ns(), "ts", kServerWire}, dir_ + "/switch-server");
}

void Lab::apply(const Shape& shape) {
  for (const auto& ns : {client_ns(), server_ns()}) {
    nft(ns, {"flush", "chain", "inet", kTable, "loss"});
    // numgen yields 0 to 99 at random, so "< 5" matches five values in a hundred. At 0 % no rule
    // is added.
    if (shape.loss_percent > 0)
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "{", "tcp,", "udp", "}", "numgen", "random",
               "mod", "100", "<", percent_rule(shape.loss_percent), "drop"});
    if (shape.handshake_loss_percent > 0) {
      const std::string p = percent_rule(shape.handshake_loss_percent);
      // @ih,0,8 is the first byte after the UDP header. A first byte of 0xC3 masked with 0x80
      // gives 0x80 and may be dropped; 0x43 gives 0 and passes.
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "udp", "@ih,0,8", "&", "0x80", "==", "0x80",
               "numgen", "random", "mod", "100", "<", p, "drop"});
      // This also matches the SYN-ACK, so both halves of the TCP opening can be lost, each at the
      // receiving host.
      nft(ns, {"add", "rule", "inet", kTable, "loss", "tcp", "flags", "syn", "numgen", "random", "mod", "100", "<", p,
               "drop"});
      // 0x16 is the TLS content type for handshake records. TLS 1.3 sends its encrypted handshake
      // messages under type 0x17, which this rule lets through.
      nft(ns, {"add", "rule", "inet", kTable, "loss", "meta", "l4proto", "tcp", "@ih,0,8", "==", "0x16", "numgen",
               "random", "mod", "100", "<", p, "drop"});
    }
  }
  for (const auto& [ns, dev] : {std::pair{client_ns(), "vc"}, std::pair{server_ns(), "vs"}}) {
    must({"ip", "-n", ns, "link", "set", dev, "mtu", std::to_string(shape.mtu)});
    // The result is ignored on purpose: the delete fails when no root qdisc was set, as on the
    // first apply.
    run_command({"ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", dev, "root"});
    // For 2000 kbit/s the queue is 2000 * 1000 / 8 = 250000 bytes a second, times 100 ms, so 25000
    // bytes. The product is computed in int and fits up to about 171 Mbit/s.
    if (shape.rate_kbit > 0) {
      // Bytes the queue holds: kQueueMs of the rate.
      const int queue_bytes = shape.rate_kbit * 1000 / 8 * kQueueMs / 1000;
      must({"ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate",
            std::to_string(shape.rate_kbit) + "kbit", "burst", "3028", "limit", std::to_string(queue_bytes)});
    }
  }
  through_wire_ = shape.delay_ms > 0;
  // An undelayed shape leaves a running wire alone, so 50 ms, then none, then 50 ms again starts
  // wirefilter once. The initial -1 makes the first delayed shape start it.
  if (!through_wire_ || shape.delay_ms == wire_delay_ms_) return;
  if (switches_.empty()) start_wire();
  // The old wirefilter must be gone before the new one joins the same two switches; plain
  // assignment would construct the new one first.
  wirefilter_.reset();
  wirefilter_ = std::make_unique<Process>(
      client_ns(),
      std::vector<std::string>{"wirefilter", "-v", dir_ + "/switch-client:" + dir_ + "/switch-server", "-d",
                               std::to_string(shape.delay_ms)},
      dir_ + "/wirefilter.log");
  wire_delay_ms_ = shape.delay_ms;
}

void Lab::wait_reachable(std::chrono::milliseconds limit) const {
  netlab::wait_reachable(client_ns(), server_ns(), server_address(), limit);
}

std::string Lab::server_address() const { return through_wire_ ? kServerWire : kServerVeth; }

}  // namespace nq::bench
