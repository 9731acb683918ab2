// A bounded FIFO of datagrams: when the bytes held would exceed the capacity, the oldest datagrams
// are dropped. So are they past capacity / kHoldingCost datagrams, what holding one costs besides
// its payload: a flood of tiny or empty ones costs at most about the capacity again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/connection_error.hpp"
#include "transport/fifo_queue.hpp"

namespace nq::transport {

class DatagramQueue {
 public:
  // The vector that holds a datagram and the allocator's header of its bytes.
  static constexpr std::size_t kHoldingCost = sizeof(std::vector<std::uint8_t>) + 16;

  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity), max_count_(capacity / kHoldingCost) {}

  // A datagram larger than the whole capacity replaces everything held.
  void push(std::vector<std::uint8_t> datagram);
  std::optional<std::vector<std::uint8_t>> pop();
  const std::vector<std::uint8_t>* front() const noexcept { return items_.empty() ? nullptr : &items_.front(); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  void clear() noexcept;

 private:
  void drop_front() noexcept;

  FifoQueue<std::vector<std::uint8_t>> items_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
  std::size_t max_count_;
};

// The datagrams a connection has yet to send, queued from any thread without the connection's
// engine lock. Its own lock is a leaf (the engine takes it under its own) and is held for one queue
// step; it is taken only when a datagram is queued or taken, or the queue closes.
class OutgoingDatagrams {
 public:
  explicit OutgoingDatagrams(std::size_t capacity) : queue_(capacity) {}

  // False once closed (the datagram is dropped); past the capacity the oldest datagrams go.
  bool push(std::vector<std::uint8_t> datagram);
  std::optional<std::vector<std::uint8_t>> pop();
  // Without the lock: possibly stale, so a datagram queued meanwhile must bring its own flush.
  bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

  // Drops what is queued and refuses later datagrams; the first reason stays.
  void close(const ConnectionError& why);
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  std::optional<ConnectionError> closed_reason() const;

 private:
  mutable std::mutex mutex_;
  DatagramQueue queue_;                    // guarded by mutex_
  std::optional<ConnectionError> reason_;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};      // written under mutex_
  std::atomic<bool> closed_{false};        // written under mutex_
};

}  // namespace nq::transport
