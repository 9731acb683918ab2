#include "transport/datagram_queue.hpp"

namespace nq::transport {

void DatagramQueue::push(std::vector<std::uint8_t> datagram) {
  while (!items_.empty() && (bytes_ + datagram.size() > capacity_ || items_.size() >= capacity_)) drop_front();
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

void DatagramQueue::drop_front() noexcept {
  bytes_ -= items_.front().size();
  items_.pop_front();
}

}  // namespace nq::transport
