// The simulated network's clock: it moves only when told to, never back, and posts the alarms
// that came due in deadline order (arming order within one deadline); cancelled, replaced and
// destroyed alarms never fire.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>

#include "simnet/virtual_clock.hpp"

namespace nq::simnet {
namespace {

// Runs what is ready; a loop that ran out of work earlier is started again first.
void run_ready(asio::io_context& loop) {
  loop.restart();
  loop.poll();
}

TEST(VirtualClock, AlarmsFireInDeadlineOrderWhenTheClockGetsThere) {
  asio::io_context loop;
  VirtualClock clock;
  std::string order;
  const Timestamp t0 = clock.now();
  auto a = clock.make_alarm(loop.get_executor(), [&] { order += 'a'; });
  auto b = clock.make_alarm(loop.get_executor(), [&] { order += 'b'; });
  auto c = clock.make_alarm(loop.get_executor(), [&] { order += 'c'; });
  a->arm(t0 + 300);
  b->arm(t0 + 100);
  c->arm(t0 + 100);
  EXPECT_EQ(clock.next_deadline(), t0 + 100);
  clock.advance_to(t0 + 99);
  run_ready(loop);
  EXPECT_EQ(order, "") << "nothing is due yet";
  clock.advance_to(t0 + 200);
  run_ready(loop);
  EXPECT_EQ(order, "bc");
  clock.advance_to(t0 + 50);
  EXPECT_EQ(clock.now(), t0 + 200) << "time never goes back";
  clock.advance_to(t0 + 1000);
  run_ready(loop);
  EXPECT_EQ(order, "bca");
  EXPECT_FALSE(clock.next_deadline().has_value());
}

TEST(VirtualClock, ReplacedCancelledAndDestroyedAlarmsDoNotFire) {
  asio::io_context loop;
  VirtualClock clock;
  int fired = 0;
  const Timestamp t0 = clock.now();
  auto replaced = clock.make_alarm(loop.get_executor(), [&] { ++fired; });
  replaced->arm(t0 + 10);
  replaced->arm(t0 + 500);
  auto cancelled = clock.make_alarm(loop.get_executor(), [&] { fired += 100; });
  cancelled->arm(t0 + 10);
  cancelled->cancel();
  auto destroyed = clock.make_alarm(loop.get_executor(), [&] { fired += 1000; });
  destroyed->arm(t0 + 10);
  destroyed.reset();
  clock.advance_to(t0 + 100);
  run_ready(loop);
  EXPECT_EQ(fired, 0);
  clock.advance_to(t0 + 500);
  run_ready(loop);
  EXPECT_EQ(fired, 1);
}

TEST(VirtualClock, AnAlarmThatOutlivesItsClockIsHarmless) {
  asio::io_context loop;
  std::unique_ptr<transport::Alarm> alarm;
  {
    VirtualClock clock;
    alarm = clock.make_alarm(loop.get_executor(), [] {});
    alarm->arm(clock.now() + 10);
  }
  alarm->arm(1);
  alarm->cancel();
  alarm.reset();
  run_ready(loop);
}

}  // namespace
}  // namespace nq::simnet
