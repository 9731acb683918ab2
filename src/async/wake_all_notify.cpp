#include "async/wake_all_notify.hpp"

#include <utility>

namespace nq::async {

void WakeAllNotify::notify_all() noexcept {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  wakers_.wake_all();
}

std::uint64_t WakeAllNotify::generation() const { return generation_.load(std::memory_order_acquire); }

void WakeAllNotify::subscribe(std::weak_ptr<Waker> waker) { wakers_.add(std::move(waker)); }

asio::awaitable<void> WakeAllNotify::wait_after(std::uint64_t seen) {
  const auto waker = Waker::create();
  subscribe(waker);  // before the check, so a notify in between still wakes us
  while (generation() <= seen) co_await waker->wait();
}

}  // namespace nq::async
