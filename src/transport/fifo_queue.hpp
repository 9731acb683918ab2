// A first-in, first-out queue over one vector. Unlike std::deque (whose empty form already holds
// a 512-byte block and its map) it allocates nothing while empty, and gives back a large array
// once drained: every connection holds several queues that are empty nearly always, and may hold
// hundreds of idle streams with a queue each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace nq::transport {

template <class T>
class FifoQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  T& operator[](std::size_t i) noexcept { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[head_ + i]; }
  T& front() noexcept { return items_[head_]; }
  const T& front() const noexcept { return items_[head_]; }
  T& back() noexcept { return items_.back(); }

  // The queued items, oldest first.
  auto begin() const noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const noexcept { return items_.end(); }

  void push_back(T item) { items_.push_back(std::move(item)); }

  void pop_front() noexcept {
    items_[head_] = T{};
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAt && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Takes out every queued item equal to `value`, keeping the order of the rest.
  void remove(const T& value) {
    items_.erase(std::remove(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), value), items_.end());
    if (empty()) clear();
  }

  // Keeps the first `n` items.
  void truncate(std::size_t n) noexcept {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(head_ + n), items_.end());
    if (empty()) clear();
  }

  void clear() noexcept {
    head_ = 0;
    if (items_.capacity() > kKeptCapacity) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
  }

  template <class F>
  void for_each(F f) {
    for (std::size_t i = head_; i < items_.size(); ++i) f(items_[i]);
  }

 private:
  static constexpr std::size_t kCompactAt = 32;    // consumed items moved out at most this late
  static constexpr std::size_t kKeptCapacity = 16;  // an emptied queue keeps a small array only

  std::vector<T> items_;  // [head_, end) are queued
  std::size_t head_ = 0;
};

}  // namespace nq::transport
