// Mutex-guarded values that remember being damaged: a lock through which an exception
// unwound while it was held is marked damaged, and every later holder can see it.
// Each user decides what a damaged lock means (use it anyway, skip the step, or fail).
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace nq {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->damaged_ = true;
    }

    bool damaged() const noexcept { return owner_->damaged_; }
    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }
    // For condition-variable waits; the wait releases and re-takes the mutex.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  bool damaged_ = false;  // written and read only under mutex_
  T value_{};
};

// Reader-writer variant; a writer that unwinds damages it (readers cannot change the value).
template <class T>
class GuardedShared {
 public:
  class ReadLock {
   public:
    explicit ReadLock(const GuardedShared& owner) : owner_(&owner), lock_(owner.mutex_) {}
    bool damaged() const noexcept { return owner_->damaged_; }
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    const GuardedShared* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteLock {
   public:
    explicit WriteLock(GuardedShared& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ~WriteLock() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->damaged_ = true;
    }
    bool damaged() const noexcept { return owner_->damaged_; }
    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }

   private:
    GuardedShared* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_at_entry_;
  };

  GuardedShared() = default;
  template <class... Args>
  explicit GuardedShared(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadLock read() const { return ReadLock(*this); }
  WriteLock write() { return WriteLock(*this); }

 private:
  mutable std::shared_mutex mutex_;
  bool damaged_ = false;
  T value_{};
};

}  // namespace nq
