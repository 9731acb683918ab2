// Endpoints of the real engine joined by an in-memory network on a virtual clock. Every port is
// an address on the network; what one sends reaches the port of the destination address through
// a one-way link whose script decides the packet's fate: dropped by loss, by a rule or by size,
// delayed, reordered, or queued behind a bottleneck. Everything runs on one io_context, run by
// the test's thread: the simulation runs whatever is ready, then moves the clock to the next
// deadline or arrival, so that seconds of protocol time pass in milliseconds. The links' random
// choices, and ngtcp2's (its congestion controller's probing cycle), come from the network's seed,
// so a script replays packet for packet; connection IDs and keys still differ between runs, which
// changes no packet's size or time.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "simnet/virtual_clock.hpp"
#include "transport/packet_port.hpp"
#include "transport/protocol_random.hpp"

namespace nq::simnet {

using Address = asio::ip::udp::endpoint;
using Duration = std::chrono::nanoseconds;

// What a link sees of a packet when it decides its fate.
struct PacketView {
  std::uint64_t index;  // counts the packets offered to this link, from 0
  std::size_t size;     // UDP payload bytes
  Timestamp sent_at;
  std::span<const std::uint8_t> bytes;
};

// One direction between two addresses. Fates are applied in this order: size, rule, random loss;
// then the bottleneck queue (drop-tail), the one-way delay and the jitter (which reorders).
struct LinkScript {
  Duration delay = std::chrono::milliseconds(5);
  Duration jitter{0};            // an extra delay drawn from [0, jitter) per packet
  double loss = 0;               // share of packets lost at random
  std::size_t max_payload = 1452;  // larger packets vanish (a path MTU, with ICMP lost)
  std::function<bool(const PacketView&)> drop;  // true: this packet is lost
  double bytes_per_second = 0;   // 0: no bottleneck
  std::size_t queue_bytes = 64 * 1024;  // the bottleneck's buffer
};

struct LinkCounts {
  std::uint64_t offered = 0;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t largest_delivered = 0;
};

class Network;

class SimPort final : public transport::PacketPort, public std::enable_shared_from_this<SimPort> {
 public:
  SimPort(Network& network, const Address& address);
  ~SimPort() override;

  Result<asio::ip::udp::endpoint> local_endpoint() const override { return address_; }
  const transport::SocketAddress& local_address() const noexcept override { return local_; }
  bool carries_v4_mapped() const noexcept override { return false; }
  std::size_t max_gso_segments() const noexcept override { return 64; }
  std::size_t first_hop_payload(const transport::SocketAddress&) const noexcept override;
  std::size_t receive(transport::ReceiveBatch& batch, std::error_code& error) override;
  std::size_t send(std::span<const transport::OutgoingDatagram> datagrams, std::error_code& error) override;
  void async_wait(Wait wait, std::function<void(std::error_code)> handler) override;
  void cancel_waits() noexcept override;
  // Every port of the network runs on its one io_context.
  bool move_waits_to(asio::io_context& loop) noexcept override;
  void close() noexcept override;
  bool closed() const noexcept override { return closed_; }

  // From the network: a datagram for this port.
  void arrive(std::vector<std::uint8_t> bytes, const Address& source);
  // The network goes: nothing reaches it from this port any more.
  void detach() noexcept;
  // Where its packets come from as the network sees them (a NAT's mapping of it).
  const Address& public_address() const noexcept { return public_; }
  void set_public_address(const Address& address) noexcept { public_ = address; }

 private:
  void complete_read_wait(std::error_code ec);

  Network* network_;  // null once closed
  Address address_;
  Address public_;
  transport::SocketAddress local_;
  bool closed_ = false;
  struct Queued {
    std::vector<std::uint8_t> bytes;
    transport::SocketAddress source;
  };
  std::deque<Queued> inbox_;
  std::function<void(std::error_code)> read_wait_;
};

class Network {
 public:
  explicit Network(std::uint64_t seed = 1);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  asio::io_context& context() { return context_; }
  const std::shared_ptr<VirtualClock>& clock() const { return clock_; }
  // ngtcp2's random choices for the endpoints on this network, from the seed.
  const std::shared_ptr<transport::ProtocolRandom>& random() const { return protocol_random_; }
  Timestamp now() const { return clock_->now(); }

  std::shared_ptr<SimPort> open_port(const Address& address);
  // What every port's routing says its first hop carries (0, the default: not known), as a host's
  // kernel tells from its link's MTU or a path MTU learned from ICMP.
  void set_first_hop_payload(std::size_t payload) noexcept { first_hop_payload_ = payload; }
  std::size_t first_hop_payload() const noexcept { return first_hop_payload_; }
  // The script of packets from `from` to `to`; links not set use `default_link()`.
  LinkScript& link(const Address& from, const Address& to);
  LinkScript& default_link() { return default_link_; }
  const LinkCounts& counts(const Address& from, const Address& to);

  // A NAT in front of the port at `address` maps it anew: from now on its packets come from
  // `mapped`, and only packets to `mapped` reach it.
  void rebind(const Address& address, const Address& mapped);

  // Runs until `done` holds (true) or `limit` of virtual time has passed (false).
  bool run_until(const std::function<bool()>& done, Duration limit);
  // Runs for `span` of virtual time.
  void run_for(Duration span);

  // From ports.
  void transmit(const Address& from, const Address& to, std::span<const std::uint8_t> bytes);
  void port_closed(const Address& address);

 private:
  struct Link {
    LinkScript script;
    LinkCounts counts;
    Timestamp busy_until = 0;  // the bottleneck sends its queue until then
  };
  struct InFlight {
    Timestamp arrival;
    std::uint64_t order;
    Address from;
    Address to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const InFlight& other) const {
      return arrival != other.arrival ? arrival > other.arrival : order > other.order;
    }
  };

  Link& link_state(const Address& from, const Address& to);
  void run_ready();
  void deliver_due();

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<VirtualClock> clock_;
  std::mt19937_64 random_;
  std::shared_ptr<transport::ProtocolRandom> protocol_random_;
  LinkScript default_link_;
  std::map<std::pair<Address, Address>, Link> links_;
  std::map<Address, std::weak_ptr<SimPort>> ports_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> in_flight_;
  std::uint64_t next_order_ = 0;
  std::size_t first_hop_payload_ = 0;
};

}  // namespace nq::simnet
