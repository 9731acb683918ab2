/*
 * Keeps datagrams in arrival order and gives up the oldest to stay within a byte and a count
 * bound. DatagramQueue does the accounting without a lock; OutgoingDatagrams wraps it in a mutex
 * and publishes the size in count_ after each change, for lock-free reads.
 */
#include "transport/datagram_queue.hpp"

namespace nq::transport {

// With capacity 1000 and 600 and 300 bytes held, pushing 500 drops only the 600.
void DatagramQueue::push(std::vector<std::uint8_t> datagram) {
  while (!items_.empty() && (bytes_ + datagram.size() > capacity_ || items_.size() >= max_count_)) drop_front();
  // Counted before the move below empties the vector.
  bytes_ += datagram.size();
  items_.push_back(std::move(datagram));
}

std::optional<std::vector<std::uint8_t>> DatagramQueue::pop() {
  if (items_.empty()) return std::nullopt;
  std::vector<std::uint8_t> datagram = std::move(items_.front());
  items_.pop_front();
  bytes_ -= datagram.size();
  return datagram;
}

void DatagramQueue::clear() noexcept {
  items_.clear();
  bytes_ = 0;
}

bool OutgoingDatagrams::push(std::vector<std::uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  // Checked under the lock, so nothing is queued after close() has cleared the queue.
  if (reason_) return false;
  queue_.push(std::move(datagram));
  count_.store(queue_.size(), std::memory_order_release);
  return true;
}

std::optional<std::vector<std::uint8_t>> OutgoingDatagrams::pop() {
  std::lock_guard lock(mutex_);
  auto datagram = queue_.pop();
  count_.store(queue_.size(), std::memory_order_release);
  return datagram;
}

void OutgoingDatagrams::close(const ConnectionError& why) {
  std::lock_guard lock(mutex_);
  queue_.clear();
  count_.store(0, std::memory_order_release);
  if (reason_) return;
  reason_ = why;
  // Set after reason_, so whoever sees closed() true finds a reason.
  closed_.store(true, std::memory_order_release);
}

std::optional<ConnectionError> OutgoingDatagrams::closed_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// The queue must not be empty.
void DatagramQueue::drop_front() noexcept {
  bytes_ -= items_.front().size();
  items_.pop_front();
}

}  // namespace nq::transport
