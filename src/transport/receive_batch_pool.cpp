#include "transport/receive_batch_pool.hpp"

#include <utility>

namespace nq::transport {

ReceiveBatchPool::ReceiveBatchPool(std::size_t max_batches) : max_batches_(max_batches < 1 ? 1 : max_batches) {
  slots_.push_back(std::make_shared<Slot>());
}

ReceiveBatch& ReceiveBatchPool::next() {
  if (!free(*slots_[current_])) {
    // lend() left a free batch or room for one.
    std::size_t i = 0;
    while (i < slots_.size() && !free(*slots_[i])) ++i;
    if (i == slots_.size()) slots_.push_back(std::make_shared<Slot>());
    current_ = i;
  }
  return slots_[current_]->batch;
}

BatchLoan ReceiveBatchPool::lend() {
  bool other_free = slots_.size() < max_batches_;
  for (std::size_t i = 0; !other_free && i < slots_.size(); ++i) other_free = i != current_ && free(*slots_[i]);
  if (!other_free) return {};
  return BatchLoan(slots_[current_]);
}

BatchLoan::BatchLoan(std::shared_ptr<ReceiveBatchPool::Slot> slot) noexcept : slot_(std::move(slot)) {
  slot_->loans.fetch_add(1, std::memory_order_relaxed);
}

BatchLoan& BatchLoan::operator=(BatchLoan&& other) noexcept {
  if (this != &other) {
    end();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// Release: whatever the borrower read of the batch happens before the loop reads into it again.
void BatchLoan::end() noexcept {
  if (!slot_) return;
  slot_->loans.fetch_sub(1, std::memory_order_release);
  slot_.reset();
}

}  // namespace nq::transport
