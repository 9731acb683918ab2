#include "transport/handshake_count.hpp"

namespace nq::transport {

HandshakeTicket HandshakeCount::take(const std::shared_ptr<HandshakeCount>& count) noexcept {
  count->count_.fetch_add(1, std::memory_order_acq_rel);
  return HandshakeTicket(count);
}

HandshakeTicket& HandshakeTicket::operator=(HandshakeTicket&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void HandshakeTicket::release() noexcept {
  if (!count_) return;
  count_->count_.fetch_sub(1, std::memory_order_acq_rel);
  count_.reset();
}

}  // namespace nq::transport
