/*
 * Keeps the in-flight total in step with tickets: taking one adds one, releasing it subtracts one.
 */
#include "transport/handshake_count.hpp"

namespace nq::transport {

HandshakeTicket HandshakeCount::take(const std::shared_ptr<HandshakeCount>& count, AddressSlot address) noexcept {
  count->count_.fetch_add(1, std::memory_order_acq_rel);
  return HandshakeTicket(count, std::move(address));
}

HandshakeTicket& HandshakeTicket::operator=(HandshakeTicket&& other) noexcept {
  if (this != &other) {
    // Without this, the handshake held so far would stay counted once its pointer is overwritten.
    release();
    count_ = std::move(other.count_);
    address_ = std::move(other.address_);
  }
  return *this;
}

void HandshakeTicket::release() noexcept {
  // Null after a move or an earlier release, so nothing is subtracted twice.
  if (!count_) return;
  address_.release();
  count_->count_.fetch_sub(1, std::memory_order_acq_rel);
  count_.reset();
}

}  // namespace nq::transport
