// A bounded FIFO of datagrams: when the bytes held would exceed the capacity, the oldest datagrams
// are dropped. The number of datagrams held is bounded by the capacity too, so that empty ones
// cannot pile up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace nq::transport {

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}

  // A datagram larger than the whole capacity replaces everything held.
  void push(std::vector<std::uint8_t> datagram);
  std::optional<std::vector<std::uint8_t>> pop();
  const std::vector<std::uint8_t>* front() const noexcept { return items_.empty() ? nullptr : &items_.front(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept;

 private:
  void drop_front() noexcept;

  std::deque<std::vector<std::uint8_t>> items_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
};

}  // namespace nq::transport
