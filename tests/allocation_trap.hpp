// A trap on one allocation of the library's worker threads, set through the global allocation
// functions: the next allocation of a chosen size on a thread of a library runtime either waits
// until the test lets it go (the worker then holds whatever locks it holds) or fails with
// std::bad_alloc. Include it in exactly one file of a test program: it replaces operator new.
//
// Every non-aligned form is replaced so that the sanitizers see matching malloc/free pairs; GCC
// cannot tell that these malloc-based replacements pair up, hence the pragma.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace allocation_trap {

enum class Action { None, Hold, Fail };

namespace detail {
inline std::atomic<std::size_t> size{0};
inline std::atomic<Action> action{Action::None};
inline std::atomic<int> sprung{0};
inline std::mutex mutex;
inline std::condition_variable changed;
inline bool holding = false;   // guarded by mutex
inline bool released = false;  // guarded by mutex

inline bool on_library_worker() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return std::strncmp(name, "norvane-quic", 12) == 0;
}

inline void spring(std::size_t requested) {
  if (requested != size.load(std::memory_order_acquire) || !on_library_worker()) return;
  Action armed = action.load(std::memory_order_acquire);
  if (armed == Action::None || !action.compare_exchange_strong(armed, Action::None)) return;
  size.store(0, std::memory_order_release);
  sprung.fetch_add(1);
  if (armed == Action::Fail) throw std::bad_alloc();
  std::unique_lock lock(mutex);
  holding = true;
  changed.notify_all();
  changed.wait(lock, [] { return released; });
  holding = false;
}

inline void* allocate(std::size_t requested) {
  if (requested == size.load(std::memory_order_relaxed) && requested != 0) spring(requested);
  if (void* p = std::malloc(requested == 0 ? 1 : requested)) return p;
  throw std::bad_alloc();
}
}  // namespace detail

// Arms the trap for the next allocation of exactly `bytes` on a library worker thread.
inline void arm(Action action, std::size_t bytes) {
  {
    std::lock_guard lock(detail::mutex);
    detail::released = false;
  }
  detail::size.store(bytes, std::memory_order_release);
  detail::action.store(action, std::memory_order_release);
}

inline int sprung() { return detail::sprung.load(); }

// Until a held allocation waits (true), or `limit` passes (false).
inline bool wait_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(detail::mutex);
  return detail::changed.wait_for(lock, limit, [] { return detail::holding; });
}

inline bool holding() {
  std::lock_guard lock(detail::mutex);
  return detail::holding;
}

// Lets a held allocation go on, and disarms a trap that has not sprung.
inline void release() {
  detail::action.store(Action::None, std::memory_order_release);
  detail::size.store(0, std::memory_order_release);
  std::lock_guard lock(detail::mutex);
  detail::released = true;
  detail::changed.notify_all();
}

}  // namespace allocation_trap

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocation_trap::detail::allocate(size); }
void* operator new[](std::size_t size) { return allocation_trap::detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocation_trap::detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
