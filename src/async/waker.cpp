#include "async/waker.hpp"

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace nq::async {

std::shared_ptr<Waker> Waker::create() { return std::make_shared<Waker>(CreateKey{}); }

void Waker::wake() noexcept {
  std::lock_guard lock(mutex_);
  if (woken_) return;  // coalesce: the pending wake already covers this one
  woken_ = true;
  // Cancelling queues the waiter's completion on the scheduler; it never runs here.
  if (waiting_timer_) waiting_timer_->cancel();
}

// Withdraws the waiter's timer from wake() on every way out of wait(), including the
// destruction of a frame that is still suspended (at io_context teardown).
class Waker::WaitRegistration {
 public:
  explicit WaitRegistration(Waker& waker) : waker_(waker) {}
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  ~WaitRegistration() {
    std::lock_guard lock(waker_.mutex_);
    waker_.waiting_timer_ = nullptr;
  }

 private:
  Waker& waker_;
};

asio::awaitable<void> Waker::wait() {
  const auto self = shared_from_this();  // the frame may outlive the caller's reference
  if (take_wake()) co_return;

  // The suspended waiter sleeps on a timer that never expires by itself; wake() cancels
  // it. The timer lives in this frame, so the pending operation (and with it the frame)
  // belongs to the io_context and is destroyed with it.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const WaitRegistration registration(*this);
  for (;;) {
    // Runs after the coroutine has suspended. The timer is armed under the lock, so a
    // wake() either happened before (the timer then expires at once) or finds the timer.
    auto arm = [this, &timer](auto handler) {
      std::lock_guard lock(mutex_);
      timer.expires_at(woken_ ? asio::steady_timer::time_point::min()
                              : asio::steady_timer::time_point::max());
      waiting_timer_ = &timer;
      timer.async_wait(std::move(handler));
    };
    std::error_code ignored;  // which completion it was is read from our own state
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(arm, token);

    // A cancelled wait leaves any pending wake for the next wait().
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
      throw asio::system_error(asio::error::operation_aborted, "Waker::wait");
    if (take_wake()) co_return;
  }
}

bool Waker::take_wake() {
  std::lock_guard lock(mutex_);
  waiting_timer_ = nullptr;
  return std::exchange(woken_, false);
}

void WakerList::add(std::weak_ptr<Waker> waker) {
  std::lock_guard lock(mutex_);
  // Pruning only when the list has doubled keeps adds cheap and memory within twice
  // the live entries.
  if (wakers_.size() >= prune_at_) {
    std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
    prune_at_ = std::max<std::size_t>(8, 2 * wakers_.size());
  }
  wakers_.push_back(std::move(waker));
}

void WakerList::wake_all() noexcept {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) {
    const auto waker = w.lock();
    if (!waker) return true;
    waker->wake();
    return false;
  });
}

}  // namespace nq::async
