#include "ffi/runtime_inner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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

void spawn_on_runtime(RuntimeInner& inner, asio::awaitable<void> task) {
  auto slot = inner.runtime.lock();
  if (slot.damaged() || !*slot) return;
  asio::co_spawn((*slot)->executor(), std::move(task), asio::detached);
}

}  // namespace nq
