#include "ffi/runtime_inner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace nq {

namespace {
constexpr std::chrono::seconds kRuntimeShutdownLimit{5};

// co_spawn runs a task inline up to its first wait when called on a worker thread. A task that
// starts another one on its way there would take the runtime slot again while its starter still
// holds it; from the queue, a task starts only after spawn_on_runtime returned.
asio::awaitable<void> start_from_queue(asio::awaitable<void> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(task);
}
}  // namespace

RuntimeInner::RuntimeInner(std::unique_ptr<async::AsyncRuntime> async_runtime)
    : poll_spin(async_runtime != nullptr && async_runtime->spins_when_idle()),
      traffic(async_runtime != nullptr ? async::SetTraffic(async_runtime->context()) : async::SetTraffic()),
      runtime(std::in_place, std::move(async_runtime)) {}

RuntimeInner::~RuntimeInner() {
  // Normally the runtime close has taken the async runtime out already. If not, stop it first,
  // but keep its io_context alive until every entry (and the sockets and timers they own) is gone.
  std::unique_ptr<async::AsyncRuntime> remaining;
  {
    auto slot = runtime.lock();
    remaining = std::move(*slot);
  }
  if (remaining) remaining->shutdown(kRuntimeShutdownLimit);
  events.lock()->queue.clear();
  endpoints.lock()->clear();
  connections.lock()->clear();
  streams.lock()->clear();
}

void set_error(RuntimeInner& inner, std::string message) {
  auto text = inner.last_error.lock();
  if (text.damaged()) return;
  *text = std::move(message);
}

namespace {

void report(const std::function<void()>& on_failure) noexcept {
  if (!on_failure) return;
  try {
    on_failure();
  } catch (...) {
    // Out of memory even for the report: nothing more can be done.
  }
}

}  // namespace

void spawn_on_runtime(RuntimeInner& inner, const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::function<void()> on_failure) {
  {
    auto slot = inner.runtime.lock();
    if (slot.damaged() || !*slot) return;
    try {
      auto on_end = [on_failure](std::exception_ptr error) noexcept {
        if (error) report(on_failure);
      };
      asio::co_spawn(executor, start_from_queue(std::move(task)), std::move(on_end));
      return;
    } catch (...) {
      // Not started; caught here so that the runtime slot is not left damaged.
    }
  }
  report(on_failure);
}

}  // namespace nq
