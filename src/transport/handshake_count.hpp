// The handshakes in flight on one endpoint: attempts queued, plus handshakes started and not yet
// established or failed. Each is held by a ticket, with its place in its client address's count;
// the counts are what the endpoint admits new clients by (see limits::handshakes_before_retry,
// limits::handshakes_in_flight and limits::handshakes_per_address).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "transport/address_handshakes.hpp"

namespace nq::transport {

class HandshakeTicket;

class HandshakeCount {
 public:
  std::size_t in_flight() const noexcept { return count_.load(std::memory_order_acquire); }
  static HandshakeTicket take(const std::shared_ptr<HandshakeCount>& count, AddressSlot address) noexcept;

 private:
  friend class HandshakeTicket;
  std::atomic<std::size_t> count_{0};
};

// Counts one handshake, and holds its address's slot, until it is released or destroyed.
// Move-only; an empty ticket counts nothing.
class HandshakeTicket {
 public:
  HandshakeTicket() noexcept = default;
  HandshakeTicket(HandshakeTicket&& other) noexcept = default;
  HandshakeTicket& operator=(HandshakeTicket&& other) noexcept;
  ~HandshakeTicket() { release(); }

  void release() noexcept;

 private:
  friend class HandshakeCount;
  HandshakeTicket(std::shared_ptr<HandshakeCount> count, AddressSlot address) noexcept
      : count_(std::move(count)), address_(std::move(address)) {}

  std::shared_ptr<HandshakeCount> count_;
  AddressSlot address_;
};

}  // namespace nq::transport
