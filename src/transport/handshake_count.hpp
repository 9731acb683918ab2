// The handshakes in flight on one endpoint: attempts queued, plus handshakes started and not yet
// established or failed. Each is held by a ticket; the count is what the endpoint admits new
// clients by (see limits::handshakes_before_retry and limits::handshakes_in_flight).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace nq::transport {

class HandshakeTicket;

class HandshakeCount {
 public:
  std::size_t in_flight() const noexcept { return count_.load(std::memory_order_acquire); }
  static HandshakeTicket take(const std::shared_ptr<HandshakeCount>& count) noexcept;

 private:
  friend class HandshakeTicket;
  std::atomic<std::size_t> count_{0};
};

// Counts one handshake until it is released or destroyed. Move-only; an empty ticket counts nothing.
class HandshakeTicket {
 public:
  HandshakeTicket() noexcept = default;
  HandshakeTicket(HandshakeTicket&& other) noexcept = default;
  HandshakeTicket& operator=(HandshakeTicket&& other) noexcept;
  ~HandshakeTicket() { release(); }

  void release() noexcept;

 private:
  friend class HandshakeCount;
  explicit HandshakeTicket(std::shared_ptr<HandshakeCount> count) noexcept : count_(std::move(count)) {}

  std::shared_ptr<HandshakeCount> count_;
};

}  // namespace nq::transport
