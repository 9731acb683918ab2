// A coroutine run as a child of a polling parent: the child runs on its own (nothing
// the parent's wait does can cancel it), stores its result or exception, and wakes the
// parent's waker when it ends. Passing a strand as the executor keeps the child from
// running in parallel with a parent on the same strand.
#pragma once

#include "async/waker.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace nq::async {

namespace detail {
template <class T>
struct ChildState {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;  // void children store `true`

  std::mutex mutex;
  std::optional<Value> value;    // guarded by mutex
  std::exception_ptr error;      // guarded by mutex
  bool done = false;             // guarded by mutex
};

template <class T>
asio::awaitable<void> run_child(std::shared_ptr<ChildState<T>> state, asio::awaitable<T> body,
                                std::weak_ptr<Waker> notify) {
  std::optional<typename ChildState<T>::Value> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->error = std::move(error);
    state->done = true;
  }
  if (auto parent = notify.lock()) parent->wake();
}
}  // namespace detail

template <class T>
class ChildTask;

template <class T>
ChildTask<T> spawn_child(asio::any_io_executor executor, asio::awaitable<T> body,
                         std::weak_ptr<Waker> notify);

template <class T>
class ChildTask {
 public:
  ChildTask(ChildTask&&) noexcept = default;
  ChildTask& operator=(ChildTask&&) noexcept = default;
  ChildTask(const ChildTask&) = delete;
  ChildTask& operator=(const ChildTask&) = delete;

  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  bool failed() const {
    std::lock_guard lock(state_->mutex);
    return state_->done && state_->error != nullptr;
  }

  // Only after done(): the result (once), or the child's exception rethrown.
  T take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) throw std::logic_error("child task taken before it ended");
    if (state_->error) std::rethrow_exception(state_->error);
    if (!state_->value) throw std::logic_error("child task result already taken");
    if constexpr (std::is_void_v<T>) {
      state_->value.reset();
    } else {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
  }

 private:
  friend ChildTask spawn_child<T>(asio::any_io_executor, asio::awaitable<T>, std::weak_ptr<Waker>);
  explicit ChildTask(std::shared_ptr<detail::ChildState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChildState<T>> state_;
};

// Starts `body` detached on `executor`; `notify` is woken once the child has ended.
template <class T>
ChildTask<T> spawn_child(asio::any_io_executor executor, asio::awaitable<T> body,
                         std::weak_ptr<Waker> notify) {
  auto state = std::make_shared<detail::ChildState<T>>();
  asio::co_spawn(executor, detail::run_child<T>(state, std::move(body), std::move(notify)),
                 asio::detached);
  return ChildTask<T>(std::move(state));
}

}  // namespace nq::async
