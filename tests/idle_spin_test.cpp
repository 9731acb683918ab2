// When a worker or a polling host spins before it sleeps, and that its spinning stays within the
// budget: the rule on its own, then the CPU an idle worker and an idle poller really use.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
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

// What a plain thread's `count` timed sleeps of `interval` cost it in CPU: a wake is not free (tens
// of microseconds on a virtual machine), so spinning is measured as what a worker or poller uses
// beyond this.
std::chrono::nanoseconds sleeps_cost(int count, std::chrono::milliseconds interval) {
  std::promise<std::chrono::nanoseconds> cost;
  std::thread sleeper([&] {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    const auto start = thread_cpu();
    for (int i = 0; i < count; ++i) never.wait_for(lock, interval);
    cost.set_value(thread_cpu() - start);
  });
  sleeper.join();
  return cost.get_future().get();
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

// A worker woken every 2 ms, far apart for the budget: it spins on one gap in eight, so beyond what
// the wakes cost, its CPU stays below what a spin on every gap would take.
TEST(IdleSpinWorker, WorkAtLongIntervalsCostsNoSpinOnMostGaps) {
  auto runtime = AsyncRuntime::start(2, "nq-spin-test");
  if (!runtime->spins_when_idle()) GTEST_SKIP() << "this machine has too few CPUs for spinning";
  constexpr int kWakes = 300;
  constexpr auto kInterval = 2ms;
  asio::steady_timer timer(runtime->context());
  std::promise<std::chrono::nanoseconds> used;
  std::chrono::nanoseconds at_start{};
  int wakes = 0;
  std::function<void()> arm = [&] {
    timer.expires_after(kInterval);
    timer.async_wait([&](std::error_code) {
      if (++wakes == kWakes) {
        used.set_value(thread_cpu() - at_start);
        return;
      }
      arm();
    });
  };
  asio::post(runtime->context(), [&] {
    at_start = thread_cpu();
    arm();
  });
  const auto spent = used.get_future().get() - sleeps_cost(kWakes, kInterval);
  const auto every_gap = kWakes * std::chrono::duration_cast<std::chrono::nanoseconds>(IdleSpin::kBudget);
  EXPECT_LT(spent, every_gap / 2) << "the worker used " << spent.count() / 1000 << " us of CPU beyond its sleeps over " << kWakes
                                  << " wakes";
  runtime->shutdown(5s);
}

// A host waiting for events that never come spins on one call in eight: beyond what its waits
// cost, its thread's CPU stays below what a spin on every call would take.
TEST(IdleSpinPoller, WaitsThatFindNothingCostNoSpinOnMostCalls) {
  auto inner = std::make_shared<RuntimeInner>(AsyncRuntime::start(2, "nq-spin-test"));
  if (!inner->poll_spin.enabled()) GTEST_SKIP() << "this machine has too few CPUs for spinning";
  constexpr int kCalls = 40;
  NorvaneQuicEvent event{};
  std::uint8_t payload[16];
  const auto start = thread_cpu();
  for (int i = 0; i < kCalls; ++i)
    ASSERT_EQ(take_next_event(*inner, 5, &event, payload, sizeof payload, nullptr), NORVANE_QUIC_OK);
  const auto spent = thread_cpu() - start - sleeps_cost(kCalls, 5ms);
  const auto every_call = kCalls * std::chrono::duration_cast<std::chrono::nanoseconds>(IdleSpin::kBudget);
  EXPECT_LT(spent, every_call / 2) << "the poller used " << spent.count() / 1000 << " us of CPU beyond its waits over " << kCalls
                                   << " calls";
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
