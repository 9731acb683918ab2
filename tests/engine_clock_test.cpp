// The library's clock: alarms on the loop's timers fire once at their deadline, a new deadline
// replaces the old one, and neither a cancelled alarm nor one that is gone fires.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>

#include "transport/engine_clock.hpp"

namespace nq::transport {
namespace {

using namespace std::chrono_literals;

Timestamp in(std::chrono::milliseconds d) {
  return steady_engine_clock()->now() + static_cast<Timestamp>(std::chrono::nanoseconds(d).count());
}

TEST(SteadyAlarm, FiresOnceAtItsLatestDeadline) {
  asio::io_context loop;
  int fired = 0;
  Timestamp fired_at = 0;
  const auto clock = steady_engine_clock();
  auto alarm = clock->make_alarm(loop.get_executor(), [&] {
    ++fired;
    fired_at = clock->now();
  });
  alarm->arm(in(5ms));
  const Timestamp deadline = in(30ms);
  alarm->arm(deadline);  // replaces the first
  loop.run_for(5s);  // returns once the alarm has fired: nothing else is queued
  EXPECT_EQ(fired, 1);
  EXPECT_GE(fired_at, deadline);
}

TEST(SteadyAlarm, ACancelledOrDestroyedAlarmDoesNotFire) {
  asio::io_context loop;
  int fired = 0;
  const auto clock = steady_engine_clock();
  auto cancelled = clock->make_alarm(loop.get_executor(), [&] { ++fired; });
  cancelled->arm(in(5ms));
  cancelled->cancel();
  auto destroyed = clock->make_alarm(loop.get_executor(), [&] { ++fired; });
  destroyed->arm(in(5ms));
  destroyed.reset();
  loop.run_for(5s);
  EXPECT_EQ(fired, 0);
  // A cancelled alarm can be armed again.
  cancelled->arm(in(1ms));
  loop.restart();
  loop.run_for(5s);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace nq::transport
