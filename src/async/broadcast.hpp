// A broadcast boolean: one writer (the setter), any number of observers. Every set
// stores the value, counts as a change and wakes every observer; destroying the setter
// tells every observer that the writer is gone. Observers may outlive the setter.
// Moved-from setters and observers may only be destroyed or assigned to.
#pragma once

#include "async/waker.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace nq::async {

namespace detail {
struct BroadcastState {
  explicit BroadcastState(bool initial) : value(initial) {}
  mutable std::mutex mutex;
  bool value;                 // guarded by mutex
  std::uint64_t version = 0;  // guarded by mutex; +1 on every set
  bool writer_gone = false;   // guarded by mutex
  WakerList wakers;
};
}  // namespace detail

class BroadcastObserver {
 public:
  enum class Change { Changed, WriterGone };

  // A copy starts with the seen version of the original.
  BroadcastObserver(const BroadcastObserver&) = default;
  BroadcastObserver& operator=(const BroadcastObserver&) = default;
  BroadcastObserver(BroadcastObserver&&) noexcept = default;
  BroadcastObserver& operator=(BroadcastObserver&&) noexcept = default;

  bool get() const;
  bool writer_gone() const;
  // A set happened after the last seen version, or the writer is gone.
  bool has_changed() const;
  void mark_seen();
  // Waits until has_changed(), marks the current version seen and says why; WriterGone
  // wins when both apply.
  asio::awaitable<Change> changed();
  // The waker is woken by every later set and when the writer goes.
  void subscribe(std::weak_ptr<Waker> waker);

 private:
  friend class BroadcastSetter;
  BroadcastObserver(std::shared_ptr<detail::BroadcastState> state, std::uint64_t seen)
      : state_(std::move(state)), seen_version_(seen) {}

  // Marks the current version seen and says why, when has_changed().
  std::optional<Change> take_change();

  std::shared_ptr<detail::BroadcastState> state_;
  std::uint64_t seen_version_;
};

class BroadcastSetter {
 public:
  explicit BroadcastSetter(bool initial = false);
  BroadcastSetter(BroadcastSetter&&) noexcept = default;
  BroadcastSetter& operator=(BroadcastSetter&& other) noexcept;
  BroadcastSetter(const BroadcastSetter&) = delete;
  BroadcastSetter& operator=(const BroadcastSetter&) = delete;
  // The writer is gone: wakes every observer.
  ~BroadcastSetter();

  // Stores the value even when nobody observes, counts as a change, wakes every observer.
  void set(bool value);
  bool get() const;
  // The new observer has already seen the current version.
  BroadcastObserver subscribe() const;

 private:
  void release() noexcept;

  std::shared_ptr<detail::BroadcastState> state_;
};

}  // namespace nq::async
