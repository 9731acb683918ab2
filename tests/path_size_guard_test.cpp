// The packet size kept to after a path narrows silently: what counts as the size failing or
// working, which sizes are tried in which order, and how long the discovered size is held off.
#include "transport/path_size_guard.hpp"

#include <gtest/gtest.h>

namespace {

using nq::transport::PathSizeGuard;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kPto = 30 * kMs;
constexpr std::size_t kDiscovered = 1444;  // the largest size ngtcp2 0.12.1 probes

class Guard : public testing::Test {
 protected:
  explicit Guard(bool ipv6 = false) : guard(ipv6) {}

  std::size_t limit() const { return guard.limit(kDiscovered); }
  void timer(std::uint64_t ptos) { guard.on_timer(kDiscovered, ptos, now, kPto); }
  // Probe timeouts rising from none to a run long enough to mean the size does not fit.
  void timeouts_run() {
    timer(1);
    now += kPto;
    timer(PathSizeGuard::kLossTimeouts);
  }
  void settle() { now += 2 * kPto; }
  void lose_datagrams(std::size_t needed, int count, std::uint64_t spacing) {
    for (int i = 0; i < count; ++i) {
      guard.on_datagram_lost(guard.datagram_tag(needed), kDiscovered, now, kPto);
      now += spacing;
    }
  }

  PathSizeGuard guard;
  std::uint64_t now = 1000 * kMs;
};

class GuardV6 : public Guard {
 protected:
  GuardV6() : Guard(true) {}
};

TEST_F(Guard, SearchesUpwardFromTheSmallestCommonLinkAfterANarrowing) {
  EXPECT_EQ(limit(), kDiscovered);
  timeouts_run();
  EXPECT_EQ(limit(), 1280u - 28);  // tried at once: not known to fail
  // Acknowledgements of packets sent before the trial began say nothing about it.
  guard.on_stream_acked(now, kPto);
  EXPECT_EQ(limit(), 1280u - 28);
  settle();
  guard.on_stream_acked(now, kPto);
  EXPECT_EQ(limit(), 1390u - 28);
  timeouts_run();
  // Nothing left between the size that works and the one that failed: held at the one that works.
  EXPECT_EQ(limit(), 1280u - 28);
  EXPECT_EQ(guard.hold_end(), now + 5000 * kMs);
}

TEST_F(GuardV6, TriesSizesThatHoldOverIpv6) {
  timeouts_run();
  EXPECT_EQ(limit(), 1280u - 48);
}

TEST_F(Guard, ProbeTimeoutsOfARunAlreadyActedOnAreNotCountedAgain) {
  timeouts_run();
  const std::size_t trying = limit();
  timer(PathSizeGuard::kLossTimeouts + 1);  // still the old run: no acknowledgement yet
  EXPECT_EQ(limit(), trying);
  timeouts_run();  // a new run, at the size on trial
  EXPECT_LT(limit(), trying);
}

// A size taken for working by mistake (a late acknowledgement of an older packet) and then held lets
// nothing through: the run of timeouts never ends, and must still take the size down.
TEST_F(Guard, ATimeoutRunThatGoesOnAfterAChangeCountsAgainstTheNewSize) {
  timeouts_run();
  settle();
  guard.on_stream_acked(now, kPto);  // 1252 works
  settle();
  guard.on_stream_acked(now, kPto);  // 1362 "works": the late acknowledgement
  ASSERT_EQ(limit(), 1454u - 28);
  timeouts_run();  // 1426 fails: held at 1362, which does not fit either
  ASSERT_EQ(limit(), 1390u - 28);
  now += kPto;
  timer(PathSizeGuard::kLossTimeouts + 1);
  EXPECT_EQ(limit(), 1390u - 28) << "the probe of the timeout that made the change may have left at the old size";
  now += 2 * kPto;
  timer(PathSizeGuard::kLossTimeouts + 2);
  EXPECT_EQ(limit(), 1280u - 28);
}

TEST_F(Guard, TheDiscoveredSizeIsRetriedAfterHoldsThatDoubleWhileItKeepsFailing) {
  timeouts_run();
  timeouts_run();  // 1252 fails too: held at the floor
  EXPECT_EQ(limit(), PathSizeGuard::kFloor);
  std::uint64_t hold = 5000 * kMs;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(guard.hold_end(), now + hold) << round;
    now = guard.hold_end();
    timer(0);
    EXPECT_EQ(limit(), kDiscovered) << round;
    timeouts_run();
    EXPECT_EQ(limit(), PathSizeGuard::kFloor) << round;
    hold *= 2;
  }
  // Once it works again, a later narrowing starts over with the first hold.
  now = guard.hold_end();
  timer(0);
  settle();
  guard.on_stream_acked(now, kPto);
  EXPECT_EQ(guard.hold_end(), UINT64_MAX);
  timeouts_run();
  timeouts_run();
  EXPECT_EQ(guard.hold_end(), now + 5000 * kMs);
}

TEST_F(Guard, AHeldSizeThatFailsFallsToTheFloor) {
  timeouts_run();
  settle();
  guard.on_stream_acked(now, kPto);  // 1252 works
  timeouts_run();                    // 1362 does not
  ASSERT_EQ(limit(), 1280u - 28);
  timeouts_run();  // the path narrowed again
  EXPECT_EQ(limit(), PathSizeGuard::kFloor);
}

TEST_F(Guard, NothingBelowTheFloor) {
  guard.on_timer(PathSizeGuard::kFloor, PathSizeGuard::kLossTimeouts, now, kPto);
  EXPECT_EQ(guard.limit(PathSizeGuard::kFloor), PathSizeGuard::kFloor);
  EXPECT_EQ(guard.hold_end(), UINT64_MAX);
}

TEST_F(Guard, DatagramLossesInARunThatLastsCountAsTheSizeFailing) {
  struct Run {
    std::size_t needed;
    int lost;
    std::uint64_t spacing;
    bool fails;
  };
  const Run runs[] = {
      {1400, 4, kPto, true},        // four over three probe timeouts
      {1400, 3, kPto, false},       // too few
      {1400, 40, kMs / 100, false}, // many, but all within an instant: a burst, as random loss takes
      {1150, 10, kPto, false},      // small enough for the floor: says nothing about the size
  };
  for (const Run& run : runs) {
    PathSizeGuard fresh(false);
    guard = fresh;
    lose_datagrams(run.needed, run.lost, run.spacing);
    EXPECT_EQ(limit() < kDiscovered, run.fails) << run.needed << " " << run.lost;
  }
}

TEST_F(Guard, DatagramsSettleOnlyTheStateTheyWereSentIn) {
  const std::uint64_t before = guard.datagram_tag(1400);
  lose_datagrams(1400, 4, kPto);
  ASSERT_EQ(limit(), 1252u);
  // Stragglers of the larger size, declared lost after the change, do not fail the trial.
  for (int i = 0; i < 8; ++i, now += kPto) guard.on_datagram_lost(before, kDiscovered, now, kPto);
  EXPECT_EQ(limit(), 1252u);
  // One sent at the size on trial and acknowledged: it works, no settling time needed.
  guard.on_datagram_acked(guard.datagram_tag(1250), now, kPto);
  EXPECT_EQ(limit(), 1362u);
}

TEST_F(Guard, AnAcknowledgementAboveTheFloorBreaksARunOfLosses) {
  lose_datagrams(1400, 3, kPto);
  guard.on_datagram_acked(guard.datagram_tag(1400), now, kPto);
  lose_datagrams(1400, 3, kPto);
  EXPECT_EQ(limit(), kDiscovered);
  guard.on_datagram_acked(guard.datagram_tag(1000), now, kPto);  // fits the floor: proves nothing
  lose_datagrams(1400, 1, kPto);
  EXPECT_LT(limit(), kDiscovered);
}

// What the host's routing says of the first hop: a jumbo link's size is the discovered size, and a
// narrower size the kernel learned from ICMP applies at once.
class WideGuard : public Guard {
 protected:
  static constexpr std::size_t kJumbo = 9000 - 28;
  std::size_t limit() const { return guard.limit(kJumbo); }
  void timer(std::uint64_t ptos) { guard.on_timer(kJumbo, ptos, now, kPto); }
  void first_hop(std::size_t payload) { guard.set_first_hop(payload, kJumbo, now, kPto); }
};

TEST_F(WideGuard, ANarrowerFirstHopAppliesAtOnceAndNothingAboveItIsTried) {
  first_hop(kJumbo);
  EXPECT_EQ(limit(), kJumbo);
  timer(1);
  first_hop(1500 - 28);
  EXPECT_EQ(limit(), 1500u - 28);
  // The timeouts of the run the narrowing came in count against the new size only from two more on.
  now += kPto;
  timer(PathSizeGuard::kLossTimeouts - 1);
  EXPECT_EQ(limit(), 1500u - 28);
  // Timeouts go on at that size too: the search stays below the first hop.
  now += kPto;
  timer(PathSizeGuard::kLossTimeouts + 2);
  EXPECT_EQ(limit(), 1280u - 28);
  for (std::size_t expected : {1390u - 28, 1454u - 28, 1492u - 28}) {
    settle();
    guard.on_stream_acked(now, kPto);
    EXPECT_EQ(limit(), expected);
  }
}

TEST_F(WideGuard, AFirstHopWideAgainIsTriedWithTheDiscoveredSize) {
  first_hop(1500 - 28);
  EXPECT_EQ(limit(), 1500u - 28);
  first_hop(0);  // nothing known any more: the discovered size
  EXPECT_EQ(limit(), kJumbo);
  // A first hop below the floor every QUIC path carries still leaves the floor.
  first_hop(600);
  EXPECT_EQ(limit(), PathSizeGuard::kFloor);
}

}  // namespace
