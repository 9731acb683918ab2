#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "transport/packet_port.hpp"
#include "transport/socket_address.hpp"

namespace nq::transport {

// What one send round of a connection writes its packets into, one after the other, and the
// batches that describe them: a run of packets of one size to one destination (only the last may
// be shorter) is one GSO batch, within what one IP datagram can carry.
class SendScratch {
 public:
  static constexpr std::size_t kMaxBatchBytes = 65000;

  // A new round of at most `max_packets` packets in `capacity` bytes; earlier batches are gone.
  void begin_round(std::size_t capacity, std::size_t max_packets);
  // Where the next packet goes: `room` bytes, cut to what the round has left.
  std::span<std::uint8_t> next(std::size_t room) noexcept;
  // The packet just written at next() is `length` bytes long, for `destination`. It joins the last
  // batch where that can carry it in one send of at most `max_segments` segments. Beyond the
  // round's `max_packets`, throws std::length_error.
  void add_packet(std::size_t length, const SocketAddress& destination, std::size_t max_segments);

  std::size_t used() const noexcept { return used_; }
  std::size_t packets() const noexcept { return packets_; }
  std::span<const OutgoingDatagram> batches() const noexcept { return batches_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<OutgoingDatagram> batches_;
  // Batches point at their destinations: reserved for the round, so that these never move.
  std::vector<SocketAddress> destinations_;
  std::size_t used_ = 0;
  std::size_t packets_ = 0;
  std::size_t max_packets_ = 0;
};

// Scratch lent to a connection for one flush at a time, so that send memory follows the number
// of connections sending at that moment rather than the number open. One per endpoint; its lock
// is taken last and held for a vector move only.
class SendScratchPool {
 public:
  SendScratchPool() { idle_.reserve(kMaxIdle); }

  std::unique_ptr<SendScratch> take();
  void give(std::unique_ptr<SendScratch> scratch) noexcept;

 private:
  // More than the threads that flush at once: a warm pool allocates nothing.
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<std::unique_ptr<SendScratch>> idle_;
};

}  // namespace nq::transport
