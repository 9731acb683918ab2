// How long a thread that ran out of work keeps polling for more before it sleeps: a worker between
// packets, or a host waiting in next_event. Waking a sleeping thread costs several microseconds on
// bare metal and tens on a virtual machine, whose idle vCPU halts; that is more than the library's
// own work on a loopback or LAN round trip, and a short poll catches the next packet or call
// without paying it.
//
// A thread spins only while spins pay off: one that found work spins again, and two that found none
// in a row stop it; a thread that stopped spinning still tries once every eighth gap, and spins
// again once such a try finds work. Only spins count: the time a sleeping thread took to find work
// includes its wake. So a thread whose work comes at longer intervals (a WAN round trip,
// keep-alives) spins on one gap in eight, and one whose gaps are short spins on each.
//
// A worker whose loop is busy with data does not spin, nor does a host poller while any of the
// runtime's loops is: once per 10 ms window, a loop whose objects
// moved 1 MiB in it (some 100 MB/s; a window the worker slept through is judged by its rate)
// sleeps between its handlers for the next window. A sleeping
// worker wakes to a batch of packets that gathered meanwhile; one that spins takes each packet
// alone, and a flow of datagrams or bulk data then costs more system calls and acknowledgements
// per byte. Latency matters in the quiet loops, where spinning goes on. And only where
// the process may run on a CPU for every worker and two more, so that a spinner never takes a core
// that a worker or the host needs; a spinner also yields its CPU at every turn to any other thread
// ready to run on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "config/limits.hpp"

namespace nq::async {

class IdleSpin {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kBudget{limits::idle_spin_us};

  // A disabled spin never spins.
  explicit IdleSpin(bool enabled) noexcept : enabled_(enabled) {}
  IdleSpin(const IdleSpin&) = delete;
  IdleSpin& operator=(const IdleSpin&) = delete;

  // Whether `workers` workers (and their host) may spin on `cpus` CPUs.
  static constexpr bool fits(std::size_t cpus, std::size_t workers) noexcept { return cpus >= workers + 2; }
  // The CPUs this process may run on (its affinity mask), at least 1.
  static std::size_t usable_cpus() noexcept;

  bool enabled() const noexcept { return enabled_; }
  static constexpr Clock::duration kBusyWindow = std::chrono::milliseconds(10);
  static constexpr std::size_t kBusyBytes = std::size_t{1} << 20;

  // The running total of bytes the loop moved (all the loops, for a host poller), at `now`, before
  // should_spin. Ends the window once it is over.
  void note_traffic(Clock::time_point now, std::size_t total) noexcept;
  // Whether the last window found the loop busy with data.
  bool busy() const noexcept { return enabled_ && busy_.load(std::memory_order_relaxed); }
  // Whether to spin on the idle gap that starts now; counts the gap.
  bool should_spin() noexcept;
  // The end of a spin: whether it found work within the budget.
  void spun(bool found) noexcept;

  // Calls `ready` until it returns true (then true) or `until` passed (then false).
  template <class Ready>
  static bool poll_until(Ready&& ready, Clock::time_point until) {
    Clock::time_point yield_at = Clock::now() + kYieldEvery;
    for (;;) {
      if (ready()) return true;
      const Clock::time_point now = Clock::now();
      if (now >= until) return false;
      if (now >= yield_at) {
        yield();
        yield_at = now + kYieldEvery;
      } else {
        relax();
      }
    }
  }

 private:
  static constexpr std::uint8_t kMaxScore = 2;
  static constexpr std::uint32_t kTryEvery = 8;
  // How long a spinner keeps its CPU before it offers it to another thread ready to run there. A
  // yield is a system call (0.6 us on a virtual machine), which would cost every turn as much as a
  // look at the loop.
  static constexpr std::chrono::microseconds kYieldEvery{10};

  static void yield() noexcept;
  // Tells the CPU this is a spin (it then saves power and lets a sibling hyperthread run).
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  const bool enabled_;
  // Shared by the host threads that poll one runtime: a lost update only shifts a guess.
  std::atomic<std::uint8_t> score_{kMaxScore};  // spins while above 0
  std::atomic<std::uint32_t> gaps_{0};          // idle gaps while not spinning
  // The traffic window (nanoseconds since the clock's epoch, and the total at its start).
  std::atomic<std::int64_t> window_start_{0};
  std::atomic<std::size_t> window_total_{0};
  std::atomic<bool> busy_{false};
};

}  // namespace nq::async
