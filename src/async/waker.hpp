// The wake-up primitive of the poll-style waiting model: a task owns one Waker, hands
// weak references to every source it watches, checks the sources, and waits on the
// Waker when none is ready. Sources call wake() on every change.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace nq::async {

class WaitRegistry;

class Waker : public std::enable_shared_from_this<Waker> {
  struct CreateKey {
    explicit CreateKey() = default;
  };

 public:
  static std::shared_ptr<Waker> create();
  explicit Waker(CreateKey) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe; may be called under any lock. Wakes coalesce: any number of wakes
  // between two waits complete one wait. A wake with nobody waiting is remembered.
  // Never resumes the waiter inline. A wake from a thread that runs the waiter's
  // io_context resumes the waiter on that thread once the current handler returns, so a
  // hand-off between tasks of one thread costs no thread switch; a wake from elsewhere
  // schedules the waiter on its io_context.
  void wake() noexcept;

  // Completes once a wake() happened since the previous wait() returned. One waiter at a
  // time. Per-operation cancellation (e.g. the losing side of an awaitable operator)
  // ends the wait with asio::error::operation_aborted and leaves a pending wake for the
  // next wait(). A waiter still suspended when its io_context shuts down is destroyed
  // with the context's other pending work.
  asio::awaitable<void> wait();

 private:
  friend class WaitRegistry;
  using Handler = asio::async_result<asio::use_awaitable_t<>, void(std::error_code)>::handler_type;

  bool take_wake();  // consumes a pending wake, if any
  void suspend(Handler handler);
  void abort_wait() noexcept;  // per-operation cancellation
  std::optional<Handler> take_waiter();
  static void resume(Handler handler, std::error_code result) noexcept;

  std::mutex mutex_;
  bool woken_ = false;               // guarded by mutex_
  std::optional<Handler> waiter_;    // the suspended wait's completion; guarded by mutex_
  // The registry of the io_context the last wait ran on; touched by the waiting task only.
  std::shared_ptr<WaitRegistry> registry_;
};

// A set of wakers to wake together; holds only weak references and forgets expired ones.
class WakerList {
 public:
  void add(std::weak_ptr<Waker> waker);
  // Thread-safe; takes this list's lock and then each waker's own lock.
  void wake_all() noexcept;
  // Empties the list; the wakers still alive.
  std::vector<std::shared_ptr<Waker>> take_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waker>> wakers_;  // guarded by mutex_
  std::size_t prune_at_ = 8;                  // guarded by mutex_
};

}  // namespace nq::async
