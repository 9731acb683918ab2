#include "ffi/runtime_inner.hpp"

#include <asio/co_spawn.hpp>
#include <chrono>

namespace nq {

namespace {
constexpr std::chrono::seconds kRuntimeShutdownLimit{5};
}

RuntimeInner::RuntimeInner(std::unique_ptr<async::AsyncRuntime> async_runtime)
    : runtime(std::in_place, std::move(async_runtime)) {}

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

void spawn_on_runtime(RuntimeInner& inner, asio::awaitable<void> task, std::function<void()> on_failure) {
  {
    auto slot = inner.runtime.lock();
    if (slot.damaged() || !*slot) return;
    try {
      auto on_end = [on_failure](std::exception_ptr error) noexcept {
        if (error) report(on_failure);
      };
      asio::co_spawn((*slot)->executor(), std::move(task), std::move(on_end));
      return;
    } catch (...) {
      // Not started; caught here so that the runtime slot is not left damaged.
    }
  }
  report(on_failure);
}

}  // namespace nq
