// The receive batches one endpoint's receive loop reads into. A batch can be lent to a connection's
// inbox, which then holds the batch's datagrams in place instead of copying them; the loop reads
// into a batch again only once every loan of it has ended. At most `max_batches` exist, and a batch
// is lent only while another one is free to read into next. Touched by the receive loop only; a
// loan may end on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "transport/packet_port.hpp"

namespace nq::transport {

class BatchLoan;

class ReceiveBatchPool {
 public:
  explicit ReceiveBatchPool(std::size_t max_batches);
  ReceiveBatchPool(const ReceiveBatchPool&) = delete;
  ReceiveBatchPool& operator=(const ReceiveBatchPool&) = delete;

  // The batch to read into next: the last one if nothing holds it, or else one that is free.
  ReceiveBatch& next();
  // A loan of the batch `next` gave last, or an empty one when lending it would leave no batch to
  // read into (the borrower then copies what it keeps).
  BatchLoan lend();

 private:
  friend class BatchLoan;
  struct Slot {
    ReceiveBatch batch;
    std::atomic<std::size_t> loans{0};
  };
  static bool free(const Slot& slot) noexcept { return slot.loans.load(std::memory_order_acquire) == 0; }

  const std::size_t max_batches_;
  std::vector<std::shared_ptr<Slot>> slots_;  // a loan keeps its slot alive past the pool
  std::size_t current_ = 0;
};

// Keeps a lent batch's datagrams from being overwritten until it ends. Move-only; empty when the
// pool had none to lend.
class BatchLoan {
 public:
  BatchLoan() noexcept = default;
  BatchLoan(BatchLoan&& other) noexcept = default;
  BatchLoan& operator=(BatchLoan&& other) noexcept;
  BatchLoan(const BatchLoan&) = delete;
  BatchLoan& operator=(const BatchLoan&) = delete;
  ~BatchLoan() { end(); }

  explicit operator bool() const noexcept { return slot_ != nullptr; }

 private:
  friend class ReceiveBatchPool;
  explicit BatchLoan(std::shared_ptr<ReceiveBatchPool::Slot> slot) noexcept;
  void end() noexcept;

  std::shared_ptr<ReceiveBatchPool::Slot> slot_;
};

}  // namespace nq::transport
