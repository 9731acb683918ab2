// A coroutine started on an executor, whose result the starting (non-worker) thread waits for.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace nq::bench {

// asio's use_future needs a default-constructible result, which connections and streams are not;
// the result travels through an optional instead.
template <class T>
class Task {
 public:
  Task(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      done_ = asio::co_spawn(executor, std::move(task), asio::use_future);
    } else {
      auto body = [](asio::awaitable<T> task, std::shared_ptr<std::optional<T>> slot) -> asio::awaitable<void> {
        slot->emplace(co_await std::move(task));
      };
      done_ = asio::co_spawn(executor, body(std::move(task), slot_), asio::use_future);
    }
  }

  // The result, or the coroutine's exception; throws when it has not ended within `limit`.
  T get(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    done_.get();
    if constexpr (!std::is_void_v<T>) return std::move(**slot_);
  }

 private:
  struct Nothing {};
  using Slot = std::optional<std::conditional_t<std::is_void_v<T>, Nothing, T>>;

  std::future<void> done_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace nq::bench
