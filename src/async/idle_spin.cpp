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
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t elapsed = at - window_start_.load(std::memory_order_relaxed);
  if (elapsed < std::chrono::nanoseconds(kBusyWindow).count()) return;
  // A window that ran long (the worker slept through it) is judged by its rate.
  const auto moved = static_cast<std::uint64_t>(total - window_total_.load(std::memory_order_relaxed));
  busy_.store(moved * static_cast<std::uint64_t>(std::chrono::nanoseconds(kBusyWindow).count()) >=
                  kBusyBytes * static_cast<std::uint64_t>(elapsed),
              std::memory_order_relaxed);
  window_start_.store(at, std::memory_order_relaxed);
  window_total_.store(total, std::memory_order_relaxed);
}

bool IdleSpin::should_spin() noexcept {
  if (!enabled_ || busy_.load(std::memory_order_relaxed)) return false;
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

// A spinner gives its CPU to any other thread ready to run there: on a machine busy with other
// work, spinning then takes little from that work, and on an idle one the call returns at once.
void IdleSpin::yield() noexcept { sched_yield(); }

}  // namespace nq::async
