#include "async/waker.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace nq::async {

// The waiters suspended on one io_context. A suspended waiter's completion lives in its
// Waker, not in the io_context, so the context would not destroy it at shutdown; the
// registry's service does, which in turn destroys the waiting coroutine frames. It is
// shared with the Wakers, which may outlive the context.
class WaitRegistry {
 public:
  explicit WaitRegistry(const asio::execution_context& context) : context_(&context) {}

  // Whether this is the live registry of `context` (a new context may reuse an address).
  bool serves(const asio::execution_context& context) const noexcept {
    return context_ == &context && !closed_.load(std::memory_order_acquire);
  }

  void add(std::weak_ptr<Waker> waker) { wakers_.add(std::move(waker)); }

  // Destroys every suspended waiter of the context; the context runs no handler any more.
  void shut_down() noexcept {
    closed_.store(true, std::memory_order_release);
    std::vector<Waker::Handler> abandoned;
    for (const auto& waker : wakers_.take_all()) {
      if (auto handler = waker->take_waiter()) abandoned.push_back(std::move(*handler));
    }
    // Each destroyed completion hands its coroutine frames to the context for destruction.
    abandoned.clear();
  }

 private:
  const asio::execution_context* const context_;  // identity only; never dereferenced
  std::atomic<bool> closed_{false};
  WakerList wakers_;  // every waker that waited on the context
};

namespace {

class WaitRegistryService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // asio's service key

  explicit WaitRegistryService(asio::execution_context& context)
      : service(context), registry_(std::make_shared<WaitRegistry>(context)) {}

  const std::shared_ptr<WaitRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override { registry_->shut_down(); }

  std::shared_ptr<WaitRegistry> registry_;
};

}  // namespace

std::shared_ptr<Waker> Waker::create() { return std::make_shared<Waker>(CreateKey{}); }

void Waker::wake() noexcept {
  std::unique_lock lock(mutex_);
  if (woken_) return;  // coalesce: the pending wake already covers this one
  woken_ = true;
  if (!waiter_) return;
  Handler waiter = std::move(*waiter_);
  waiter_.reset();
  lock.unlock();
  resume(std::move(waiter), {});
}

// A continuation: on a thread of the waiter's io_context it joins that thread's own queue
// and runs after the current handler, without waking another thread; elsewhere it is an
// ordinary post.
void Waker::resume(Handler handler, std::error_code result) noexcept {
  try {
    const auto executor = handler.get_executor();
    asio::defer(executor, [handler = std::move(handler), result]() mutable { handler(result); });
  } catch (...) {
    // Only allocation fails here; the waiter's frame is then destroyed with the handler.
  }
}

std::optional<Waker::Handler> Waker::take_waiter() {
  std::lock_guard lock(mutex_);
  std::optional<Handler> waiter = std::move(waiter_);
  waiter_.reset();
  return waiter;
}

void Waker::abort_wait() noexcept {
  if (auto waiter = take_waiter()) resume(std::move(*waiter), asio::error::operation_aborted);
}

void Waker::suspend(Handler handler) {
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (const auto waker = weak.lock()) waker->abort_wait();
    });
  }
  {
    std::lock_guard lock(mutex_);
    if (!woken_) {
      waiter_.emplace(std::move(handler));
      return;
    }
  }
  resume(std::move(handler), {});  // woken between the check and the suspension
}

asio::awaitable<void> Waker::wait() {
  const auto self = shared_from_this();  // the frame may outlive the caller's reference
  if (take_wake()) co_return;

  const auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  if (!registry_ || !registry_->serves(context)) {
    registry_ = asio::use_service<WaitRegistryService>(context).registry();
    registry_->add(weak_from_this());
  }
  for (;;) {
    // An aborted wait throws operation_aborted and leaves any pending wake for the next wait().
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [this](Handler handler) { suspend(std::move(handler)); }, asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw asio::system_error(asio::error::operation_aborted, "Waker::wait");
    if (take_wake()) co_return;
  }
}

bool Waker::take_wake() {
  std::lock_guard lock(mutex_);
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

std::vector<std::shared_ptr<Waker>> WakerList::take_all() {
  std::vector<std::weak_ptr<Waker>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(wakers_);
    prune_at_ = 8;
  }
  std::vector<std::shared_ptr<Waker>> live;
  for (const auto& weak : taken)
    if (auto waker = weak.lock()) live.push_back(std::move(waker));
  return live;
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
