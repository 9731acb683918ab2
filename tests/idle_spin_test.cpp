// When a worker or a polling host spins before it sleeps, and that its spinning stays within the
// budget: the rule on its own, then the CPU an idle worker and an idle poller really use.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/async_runtime.hpp"
#include "async/idle_spin.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"

namespace nq::async {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds thread_cpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The thread sanitizer's own work on every wake and atomic access swamps the CPU a spin adds, and
// varies with the load: there the bounds below are not measured, though the same work still runs.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSpinCpuIsMeasurable = false;
#else
constexpr bool kSpinCpuIsMeasurable = true;
#endif

// A runtime started from a thread that may run on one CPU only: its workers never spin. What a
// spinning runtime's workers and pollers use beyond such a one's, on the same work, is their
// spinning (a wake alone costs tens of microseconds of CPU on a virtual machine).
std::unique_ptr<AsyncRuntime> start_without_spinning() {
  std::unique_ptr<AsyncRuntime> runtime;
  std::thread starter([&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
    runtime = AsyncRuntime::start(2, "nq-spin-test");
  });
  starter.join();
  return runtime;
}

TEST(IdleSpin, FitsOnlyWithACpuForEveryWorkerAndTwoMore) {
  struct Case {
    std::size_t cpus, workers;
    bool fits;
  };
  for (const Case& c : {Case{1, 2, false}, Case{2, 2, false}, Case{3, 2, false}, Case{4, 2, true}, Case{16, 2, true},
                        Case{3, 1, true}, Case{2, 1, false}})
    EXPECT_EQ(IdleSpin::fits(c.cpus, c.workers), c.fits) << c.cpus << " CPUs, " << c.workers << " workers";
  EXPECT_GE(IdleSpin::usable_cpus(), 1u);
}

// Each step: what the gap that starts decides, then what its spin (if any) found.
TEST(IdleSpin, SpinsWhileSpinsFindWorkAndTriesOneGapInEightOnceTheyStop) {
  IdleSpin spin(true);
  auto gap = [&](bool found) {
    const bool spins = spin.should_spin();
    if (spins) spin.spun(found);
    return spins;
  };
  EXPECT_TRUE(gap(true)) << "a new thread spins";
  EXPECT_TRUE(gap(false));
  EXPECT_TRUE(gap(true)) << "one empty spin does not stop it, and a found one restores it";
  EXPECT_TRUE(gap(false));
  EXPECT_TRUE(gap(false));
  // Stopped by two empty spins in a row: one gap in eight is tried, and only one that finds work
  // starts it again.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(gap(true)) << "round " << round << ", gap " << i;
    EXPECT_TRUE(gap(round == 2)) << "round " << round << " tries its eighth gap";
  }
  EXPECT_TRUE(gap(false)) << "the try found work";
  EXPECT_TRUE(gap(false));
  EXPECT_FALSE(gap(true));
}

// Windows of 10 ms: one in which the loop moved 1 MiB (or a longer one at that rate) makes it sleep
// through the next.
TEST(IdleSpin, ALoopBusyWithDataSleepsUntilAWindowMovesLess) {
  IdleSpin spin(true);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto t0 = IdleSpin::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    std::size_t total;
    bool spins;
  };
  for (const Step& step : {Step{0ms, 0, true}, Step{5ms, 2 * kMiB, true}, Step{10ms, 2 * kMiB, false},
                           Step{15ms, 2 * kMiB, false}, Step{20ms, 2 * kMiB + kMiB / 2, true},
                           Step{30ms, 3 * kMiB + kMiB / 2, false}, Step{45ms, 3 * kMiB + kMiB / 2, true},
                           // 1.5 MiB over a 40 ms window the worker slept through is a quiet rate.
                           Step{85ms, 5 * kMiB, true}, Step{95ms, 6 * kMiB, false}}) {
    spin.note_traffic(t0 + step.at, step.total);
    EXPECT_EQ(spin.should_spin(), step.spins) << "at " << step.at.count() << " ms";
    spin.spun(true);
  }
}

TEST(IdleSpin, ADisabledSpinNeverSpins) {
  IdleSpin spin(false);
  for (int i = 0; i < 32; ++i) {
    EXPECT_FALSE(spin.should_spin());
    spin.spun(true);
  }
}

TEST(IdleSpin, PollUntilEndsWhenReadyOrAtItsDeadline) {
  int calls = 0;
  EXPECT_TRUE(IdleSpin::poll_until([&] { return ++calls == 3; }, IdleSpin::Clock::now() + 10s));
  EXPECT_EQ(calls, 3);
  const auto start = IdleSpin::Clock::now();
  EXPECT_FALSE(IdleSpin::poll_until([] { return false; }, start + 2ms));
  EXPECT_GE(IdleSpin::Clock::now() - start, 2ms);
  calls = 0;
  EXPECT_TRUE(IdleSpin::poll_until([&] { return ++calls == 1; }, start)) << "ready is asked before the deadline";
}

// The CPU a worker uses over `wakes` timer wakes `interval` apart.
std::chrono::nanoseconds worker_cpu_over_wakes(AsyncRuntime& runtime, int wakes, std::chrono::milliseconds interval) {
  asio::steady_timer timer(runtime.context());
  std::promise<std::chrono::nanoseconds> used;
  std::chrono::nanoseconds at_start{};
  int count = 0;
  std::function<void()> arm = [&] {
    timer.expires_after(interval);
    timer.async_wait([&](std::error_code) {
      if (++count == wakes) {
        used.set_value(thread_cpu() - at_start);
        return;
      }
      arm();
    });
  };
  asio::post(runtime.context(), [&] {
    at_start = thread_cpu();
    arm();
  });
  return used.get_future().get();
}

// A worker woken every 2 ms, far apart for the budget: it spins on one gap in eight, so it uses
// less than half of what a spin on every gap would take beyond a worker that never spins.
TEST(IdleSpinWorker, WorkAtLongIntervalsCostsNoSpinOnMostGaps) {
  auto spinning = AsyncRuntime::start(2, "nq-spin-test");
  if (!spinning->spins_when_idle()) GTEST_SKIP() << "this machine has too few CPUs for spinning";
  auto plain = start_without_spinning();
  ASSERT_FALSE(plain->spins_when_idle());
  constexpr int kWakes = 400;
  constexpr auto kInterval = 2ms;
  const auto spent = worker_cpu_over_wakes(*spinning, kWakes, kInterval) - worker_cpu_over_wakes(*plain, kWakes, kInterval);
  const auto every_gap = kWakes * std::chrono::duration_cast<std::chrono::nanoseconds>(IdleSpin::kBudget);
  if (kSpinCpuIsMeasurable)
    EXPECT_LT(spent, every_gap / 2) << "the worker used " << spent.count() / 1000
                                  << " us of CPU more than one that never spins, over " << kWakes << " wakes";
}

// The CPU a host thread uses over `calls` waits of 5 ms in which no event comes.
std::chrono::nanoseconds poller_cpu_over_empty_waits(RuntimeInner& inner, int calls) {
  NorvaneQuicEvent event{};
  std::uint8_t payload[16];
  const auto start = thread_cpu();
  for (int i = 0; i < calls; ++i)
    if (take_next_event(inner, 5, &event, payload, sizeof payload, nullptr) != NORVANE_QUIC_OK) ADD_FAILURE();
  return thread_cpu() - start;
}

// A host waiting for events that never come spins on one call in eight: it uses less than half of
// what a spin on every call would take beyond a poller that never spins.
TEST(IdleSpinPoller, WaitsThatFindNothingCostNoSpinOnMostCalls) {
  auto spinning = std::make_shared<RuntimeInner>(AsyncRuntime::start(2, "nq-spin-test"));
  if (!spinning->poll_spin.enabled()) GTEST_SKIP() << "this machine has too few CPUs for spinning";
  auto plain = std::make_shared<RuntimeInner>(start_without_spinning());
  ASSERT_FALSE(plain->poll_spin.enabled());
  constexpr int kCalls = 80;
  const auto spent = poller_cpu_over_empty_waits(*spinning, kCalls) - poller_cpu_over_empty_waits(*plain, kCalls);
  const auto every_call = kCalls * std::chrono::duration_cast<std::chrono::nanoseconds>(IdleSpin::kBudget);
  if (kSpinCpuIsMeasurable)
    EXPECT_LT(spent, every_call / 2) << "the poller used " << spent.count() / 1000
                                   << " us of CPU more than one that never spins, over " << kCalls << " calls";
}

// A host polling with a short timeout while events arrive between its calls still gets every
// event, in order, whether the event lands during the spin or after it.
TEST(IdleSpinPoller, EventsPushedWhileThePollerSpinsOrSleepsAreTaken) {
  auto inner = std::make_shared<RuntimeInner>(AsyncRuntime::start(2, "nq-spin-test"));
  auto executor = (*inner->runtime.lock())->executor();
  constexpr int kEvents = 200;
  asio::steady_timer timer(executor);
  int pushed = 0;
  std::function<void()> next = [&] {
    // Gaps from 0 to 300 us, around the budget.
    timer.expires_after(std::chrono::microseconds((pushed * 37) % 300));
    timer.async_wait([&](std::error_code) {
      push_lifecycle_event(*inner, make_event(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 1, ++pushed), {});
      if (pushed < kEvents) next();
    });
  };
  asio::post(executor, next);
  NorvaneQuicEvent event{};
  std::uint8_t payload[16];
  for (int expected = 1; expected <= kEvents; ++expected) {
    ASSERT_EQ(take_next_event(*inner, 5000, &event, payload, sizeof payload, nullptr), NORVANE_QUIC_EVENT_DELIVERED);
    EXPECT_EQ(event.connection_id, static_cast<std::uint64_t>(expected));
  }
  (*inner->runtime.lock())->shutdown(5s);
}

}  // namespace
}  // namespace nq::async
