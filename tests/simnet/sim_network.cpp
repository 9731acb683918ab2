/*
 * Moves datagrams between in-memory ports and decides when each one arrives. A port's send cuts
 * its batches into packets and passes them to transmit, which settles loss and queueing at once
 * and puts survivors in a heap ordered by arrival. run_until alternates between running ready
 * handlers and moving the clock to the next event, after which due packets enter the target's
 * inbox and wake its reader. Ports are found by their public address, which rebind can change. The
 * network holds ports weakly, and detaches the living ones when it is destroyed.
 */
#include "simnet/sim_network.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <stdexcept>

namespace nq::simnet {
namespace {

// Handlers run without the clock moving before the simulation calls it a livelock.
constexpr std::size_t kHandlersPerInstant = 1'000'000;

// Negative durations become 0, as a negative count would turn into a huge time if Timestamp is
// unsigned.
Timestamp to_ns(Duration d) { return static_cast<Timestamp>(std::max<Duration::rep>(d.count(), 0)); }

}  // namespace

// --- SimPort ---

SimPort::SimPort(Network& network, const Address& address)
    : network_(&network),
      address_(address),
      public_(address),
      local_(transport::SocketAddress::from_endpoint(address)) {}

SimPort::~SimPort() = default;

// Waits are posted to the network's own loop, so no other loop can be accepted.
bool SimPort::move_waits_to(asio::io_context& loop) noexcept {
  return network_ != nullptr && &loop == &network_->context();
}

std::size_t SimPort::first_hop_payload(const transport::SocketAddress&) const noexcept {
  return network_ != nullptr ? network_->first_hop_payload() : 0;
}

std::size_t SimPort::receive(transport::ReceiveBatch& batch, std::error_code&) {
  // A datagram leaves the inbox only once the batch has taken it; one that does not fit waits for
  // the next call.
  batch.clear();
  while (!closed_ && !inbox_.empty() && batch.add(inbox_.front().bytes, inbox_.front().source)) inbox_.pop_front();
  return batch.size();
}

std::size_t SimPort::send(std::span<const transport::OutgoingDatagram> datagrams, std::error_code&) {
  // Reports everything as sent, so a sender on a closed port does not wait or retry.
  if (closed_ || network_ == nullptr) return datagrams.size();
  for (const auto& datagram : datagrams) {
    // At least 1, because a step of 0 would never leave the first byte.
    const std::size_t segment = std::max<std::size_t>(datagram.segment_size, 1);
    const Address to = datagram.destination->to_endpoint();
    // A batch of 2900 bytes with segments of 1200 goes out as packets of 1200, 1200 and 500, each
    // with its own fate on the link.
    for (std::size_t offset = 0; offset < datagram.data.size(); offset += segment)
      network_->transmit(public_, to, datagram.data.subspan(offset, std::min(segment, datagram.data.size() - offset)));
  }
  return datagrams.size();
}

// Handlers are posted, not called from here, so a caller is not re-entered while it is still
// setting up its wait. One read wait is held at a time.
void SimPort::async_wait(Wait wait, std::function<void(std::error_code)> handler) {
  if (network_ == nullptr) return;
  auto& context = network_->context();
  if (closed_) {
    asio::post(context, [handler = std::move(handler)] { handler(asio::error::operation_aborted); });
    return;
  }
  // The link never pushes back: a port is always writable.
  if (wait == Wait::Writable || !inbox_.empty()) {
    asio::post(context, [handler = std::move(handler)] { handler({}); });
    return;
  }
  read_wait_ = std::move(handler);
}

void SimPort::complete_read_wait(std::error_code ec) {
  if (!read_wait_ || network_ == nullptr) return;
  // The exchange empties the stored wait before the handler runs, so the handler can register the
  // next wait and is itself called once.
  asio::post(network_->context(), [handler = std::exchange(read_wait_, {}), ec] { handler(ec); });
}

void SimPort::cancel_waits() noexcept { complete_read_wait(asio::error::operation_aborted); }

// The entry is removed under the public address, since that is the map's key after a rebind.
void SimPort::close() noexcept {
  if (closed_) return;
  closed_ = true;
  inbox_.clear();
  complete_read_wait(asio::error::operation_aborted);
  if (network_ != nullptr) network_->port_closed(public_);
}

// Unlike close, this drops the pending handler without posting it, because the loop is about to
// go. With `closed_` set, a later close returns before it would use the network.
void SimPort::detach() noexcept {
  network_ = nullptr;
  closed_ = true;
  inbox_.clear();
  read_wait_ = {};
}

// The datagram is queued before the wait completes, so the woken reader finds it.
void SimPort::arrive(std::vector<std::uint8_t> bytes, const Address& source) {
  if (closed_) return;
  inbox_.push_back({std::move(bytes), transport::SocketAddress::from_endpoint(source)});
  complete_read_wait({});
}

// --- Network ---

namespace {

class SeededRandom final : public transport::ProtocolRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : random_(seed) {}
  void fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random_());
  }

 private:
  std::mt19937_64 random_;
};

}  // namespace

// The protocol's generator gets a seed derived from the same number but draws separately, so what
// the endpoints draw does not shift the links' losses and jitter.
Network::Network(std::uint64_t seed)
    : work_(asio::make_work_guard(context_)),
      clock_(std::make_shared<VirtualClock>()),
      random_(seed),
      protocol_random_(std::make_shared<SeededRandom>(seed ^ 0x9e3779b97f4a7c15ULL)) {}

Network::~Network() {
  // Endpoints that close while the loop's queued handlers and frames are destroyed find their
  // ports already detached.
  for (auto& [address, weak] : ports_)
    if (auto port = weak.lock()) port->detach();
  ports_.clear();
  work_.reset();
  context_.stop();
}

// The caller owns the port; the map's weak pointer does not keep it alive.
std::shared_ptr<SimPort> Network::open_port(const Address& address) {
  auto port = std::make_shared<SimPort>(*this, address);
  ports_[address] = port;
  return port;
}

void Network::port_closed(const Address& address) { ports_.erase(address); }

void Network::rebind(const Address& address, const Address& mapped) {
  for (auto it = ports_.begin(); it != ports_.end(); ++it) {
    auto port = it->second.lock();
    // Compares the port's own address, not the map key, so a port that was already rebound is
    // still found by its original address.
    if (!port || port->local_endpoint().value() != address) continue;
    ports_.erase(it);
    port->set_public_address(mapped);
    // Packets in flight to the former address are looked up on arrival, so they no longer reach
    // this port.
    ports_[mapped] = port;
    return;
  }
}

// The default script is copied when a link is first used, by a packet or by link() or counts();
// changing the default later leaves that link as it is. References stay valid as links are added,
// because map nodes do not move.
Network::Link& Network::link_state(const Address& from, const Address& to) {
  auto [it, inserted] = links_.try_emplace({from, to});
  if (inserted) it->second.script = default_link_;
  return it->second;
}

LinkScript& Network::link(const Address& from, const Address& to) { return link_state(from, to).script; }

const LinkCounts& Network::counts(const Address& from, const Address& to) { return link_state(from, to).counts; }

void Network::transmit(const Address& from, const Address& to, std::span<const std::uint8_t> bytes) {
  Link& link = link_state(from, to);
  const LinkScript& script = link.script;
  const Timestamp now = clock_->now();
  const PacketView view{link.counts.offered++, bytes.size(), now, bytes};
  // The random draw comes last and only with a loss rate set, so packets already lost by size or
  // rule use up no random number.
  const bool lost = bytes.size() > script.max_payload || (script.drop && script.drop(view)) ||
                    (script.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < script.loss);
  Timestamp departure = now;
  if (!lost && script.bytes_per_second > 0) {
    const Timestamp start = std::max(now, link.busy_until);
    // Unsent bytes follow from the time the bottleneck is still busy. At 1,000,000 bytes per
    // second and 10 ms of work ahead, the backlog is 10,000 bytes, and a packet of 1200 departs
    // 1.2 ms after that work ends.
    const double backlog = static_cast<double>(start - now) * script.bytes_per_second / 1e9;
    if (backlog + static_cast<double>(bytes.size()) > static_cast<double>(script.queue_bytes)) {
      ++link.counts.dropped;
      return;
    }
    departure = start + static_cast<Timestamp>(static_cast<double>(bytes.size()) * 1e9 / script.bytes_per_second);
    link.busy_until = departure;
  }
  if (lost) {
    ++link.counts.dropped;
    return;
  }
  Timestamp arrival = departure + to_ns(script.delay);
  // Jitter is added after the bottleneck, so a later packet can overtake an earlier one without
  // changing the queue.
  if (script.jitter.count() > 0)
    arrival += std::uniform_int_distribution<Timestamp>(0, to_ns(script.jitter) - 1)(random_);
  // The bytes are copied because the span belongs to the sender. The order number keeps packets
  // with equal arrival times in sending order.
  in_flight_.push(InFlight{arrival, next_order_++, from, to, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void Network::deliver_due() {
  while (!in_flight_.empty() && in_flight_.top().arrival <= clock_->now()) {
    // top() is const, hence the cast. Moving takes the bytes but leaves arrival and order intact,
    // which pop() still compares.
    InFlight packet = std::move(const_cast<InFlight&>(in_flight_.top()));
    in_flight_.pop();
    Link& link = link_state(packet.from, packet.to);
    auto port = ports_.find(packet.to);
    std::shared_ptr<SimPort> target = port == ports_.end() ? nullptr : port->second.lock();
    if (!target) {
      ++link.counts.dropped;  // nobody listens there
      continue;
    }
    ++link.counts.delivered;
    link.counts.largest_delivered = std::max<std::uint64_t>(link.counts.largest_delivered, packet.bytes.size());
    target->arrive(std::move(packet.bytes), packet.from);
  }
}

// Handlers may queue more handlers, so polling repeats until a pass runs none. The clock stands
// still meanwhile, and the count stops a loop that feeds itself.
void Network::run_ready() {
  std::size_t handlers = 0;
  for (;;) {
    const std::size_t ran = context_.poll();
    if (ran == 0) return;
    handlers += ran;
    if (handlers > kHandlersPerInstant) throw std::runtime_error("simulation livelock: the clock never has to move");
  }
}

bool Network::run_until(const std::function<bool()>& done, Duration limit) {
  const Timestamp deadline = clock_->now() + to_ns(limit);
  for (;;) {
    run_ready();
    if (done()) return true;
    std::optional<Timestamp> next = clock_->next_deadline();
    // The earlier of the next timer and the next arrival: a timer at 30 ms and a packet due at 12
    // ms move the clock to 12 ms.
    if (!in_flight_.empty()) next = std::min(next.value_or(in_flight_.top().arrival), in_flight_.top().arrival);
    // An event exactly at the deadline still runs. Past it, the clock stops at the deadline
    // itself, so that the full span passes, and `done` gets a last look.
    if (!next || *next > deadline) {
      clock_->advance_to(deadline);
      deliver_due();
      run_ready();
      return done();
    }
    clock_->advance_to(*next);
    deliver_due();
  }
}

void Network::run_for(Duration span) {
  // A condition that never holds makes the run use the whole span.
  run_until([] { return false; }, span);
}

}  // namespace nq::simnet
