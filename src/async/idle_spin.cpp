#include "async/idle_spin.hpp"

#include <sched.h>

namespace nq::async {

std::size_t IdleSpin::usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

void IdleSpin::note_traffic(Clock::time_point now, std::size_t total) noexcept {
  const auto elapsed = now - window_start_;
  if (elapsed < kBusyWindow) return;
  // A window that ran long (the worker slept through it) is judged by its rate.
  const auto moved = static_cast<std::uint64_t>(total - window_total_);
  busy_ = moved * static_cast<std::uint64_t>(kBusyWindow.count()) >=
          kBusyBytes * static_cast<std::uint64_t>(elapsed.count());
  window_start_ = now;
  window_total_ = total;
}

bool IdleSpin::should_spin() noexcept {
  if (!enabled_ || busy_) return false;
  if (score_.load(std::memory_order_relaxed) > 0) return true;
  return gaps_.fetch_add(1, std::memory_order_relaxed) % kTryEvery == kTryEvery - 1;
}

void IdleSpin::spun(bool found) noexcept {
  if (found) {
    score_.store(kMaxScore, std::memory_order_relaxed);
    return;
  }
  const std::uint8_t score = score_.load(std::memory_order_relaxed);
  if (score > 0) score_.store(score - 1, std::memory_order_relaxed);
}

void IdleSpin::pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace nq::async
