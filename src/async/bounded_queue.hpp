// Bounded multi-producer, single-consumer queue. Producers never wait: a full queue
// refuses. The queue closes when the last producer goes; the consumer then drains what
// is left and sees the end. When the consumer goes, producers see Closed and queued
// items are dropped. A moved-from producer acts as released; a moved-from consumer may
// only be destroyed or assigned to.
#pragma once

#include "async/waker.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nq::async {

enum class SendOutcome { Accepted, Full, Closed };

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> items;          // guarded by mutex
  std::size_t producers = 1;    // guarded by mutex
  bool consumer_alive = true;   // guarded by mutex
  WakerList consumer_wakers;
};
}  // namespace detail

template <class T>
class QueueProducer;
template <class T>
class QueueConsumer;

template <class T>
std::pair<QueueProducer<T>, QueueConsumer<T>> make_bounded_queue(std::size_t capacity);

template <class T>
class QueueProducer {
 public:
  QueueProducer(const QueueProducer& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->producers;
    }
  }
  QueueProducer(QueueProducer&& other) noexcept : state_(std::move(other.state_)) {}
  QueueProducer& operator=(QueueProducer other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueProducer() { release(); }

  // Moves from `value` only when the result is Accepted.
  SendOutcome try_send(T& value) {
    if (!state_) return SendOutcome::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->consumer_alive) return SendOutcome::Closed;
      if (state_->items.size() >= state_->capacity) return SendOutcome::Full;
      state_->items.push_back(std::move(value));
    }
    state_->consumer_wakers.wake_all();
    return SendOutcome::Accepted;
  }

  // Gives up this producer's share; the last one closes the queue.
  void release() noexcept {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->producers == 0;
    }
    if (last) state_->consumer_wakers.wake_all();
    state_.reset();
  }

 private:
  friend std::pair<QueueProducer<T>, QueueConsumer<T>> make_bounded_queue<T>(std::size_t);
  explicit QueueProducer(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueConsumer {
 public:
  QueueConsumer(QueueConsumer&&) noexcept = default;
  QueueConsumer& operator=(QueueConsumer&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueConsumer(const QueueConsumer&) = delete;
  QueueConsumer& operator=(const QueueConsumer&) = delete;
  ~QueueConsumer() { release(); }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // Closed and empty: nothing will ever arrive again.
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->producers == 0 && state_->items.empty();
  }

  // The waker is woken by every later push and when the queue closes.
  void subscribe(std::weak_ptr<Waker> waker) { state_->consumer_wakers.add(std::move(waker)); }

  // The next item, or nullopt once the queue has ended.
  asio::awaitable<std::optional<T>> receive() {
    auto waker = Waker::create();
    subscribe(waker);
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (ended()) co_return std::nullopt;
      co_await waker->wait();
    }
  }

 private:
  friend std::pair<QueueProducer<T>, QueueConsumer<T>> make_bounded_queue<T>(std::size_t);
  explicit QueueConsumer(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->consumer_alive = false;
    }
    // Producers stop touching the items once they see the consumer gone, so the dropped
    // items are destroyed outside the lock.
    state_->items.clear();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueProducer<T>, QueueConsumer<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueProducer<T>(state), QueueConsumer<T>(state)};
}

}  // namespace nq::async
