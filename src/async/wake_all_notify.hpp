// A notification that wakes every registered waiter. A waiter reads generation() before
// it checks its condition and then waits for a later generation, so a notify_all fired
// in between is never lost.
#pragma once

#include "async/waker.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace nq::async {

class WakeAllNotify {
 public:
  void notify_all() noexcept;
  std::uint64_t generation() const;
  // The waker is woken by every later notify_all.
  void subscribe(std::weak_ptr<Waker> waker);
  // Returns once generation() is greater than `seen`.
  asio::awaitable<void> wait_after(std::uint64_t seen);

 private:
  std::atomic<std::uint64_t> generation_{0};
  WakerList wakers_;
};

}  // namespace nq::async
