// Tests of where work is placed: seats on the loops of a set, balanced per kind, given back when
// dropped, and the traffic each loop moves.
#include "async/loop_set.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace nq::async {
namespace {

using Kind = SeatKind;

// Two loops made one set, as a runtime makes its two workers' loops. Declared before any seat, so
// they outlive every seat a test takes.
struct TwoLoops {
  asio::io_context a{1}, b{1};
  TwoLoops() {
    const std::array<asio::io_context*, 2> loops{&a, &b};
    make_loop_set(loops);
  }
  LoopSeat take(Kind kind, const asio::io_context* prefer = nullptr) { return LoopSeat::take(a, kind, prefer); }
};

TEST(LoopSet, AContextOutsideAnySetIsItsOwnLoopForAnyNumberOfThreads) {
  asio::io_context lone;
  LoopSeat seat = LoopSeat::take(lone, Kind::Connection);
  EXPECT_EQ(&seat.context(), &lone);
  EXPECT_FALSE(seat.single_threaded());
}

TEST(LoopSet, SeatsGoToTheLeastLoadedLoopAndKindsAreBalancedApart) {
  TwoLoops loops;
  // Reached through either loop of the set, the set is the same.
  LoopSeat endpoint = LoopSeat::take(loops.b, Kind::Endpoint);
  EXPECT_EQ(&endpoint.context(), &loops.a);  // tie, no preference: the first loop
  EXPECT_TRUE(endpoint.single_threaded());
  // The endpoint on `a` does not push connections away from it.
  std::vector<LoopSeat> connections;
  for (int i = 0; i < 4; ++i) connections.push_back(loops.take(Kind::Connection));
  EXPECT_EQ(&connections[0].context(), &loops.a);
  EXPECT_EQ(&connections[1].context(), &loops.b);
  EXPECT_EQ(&connections[2].context(), &loops.a);
  EXPECT_EQ(&connections[3].context(), &loops.b);
  LoopSeat second_endpoint = loops.take(Kind::Endpoint);
  EXPECT_EQ(&second_endpoint.context(), &loops.b);
}

TEST(LoopSet, ATieGoesToThePreferredLoop) {
  TwoLoops loops;
  LoopSeat first = loops.take(Kind::Connection, &loops.b);
  EXPECT_EQ(&first.context(), &loops.b);
  // No tie any more: the preference does not outweigh the load.
  LoopSeat second = loops.take(Kind::Connection, &loops.b);
  EXPECT_EQ(&second.context(), &loops.a);
}

TEST(LoopSet, ADroppedSeatGivesItsPlaceBackOnceHoweverItWasMoved) {
  TwoLoops loops;
  std::optional<LoopSeat> on_a{loops.take(Kind::Connection)};
  LoopSeat on_b = loops.take(Kind::Connection);
  LoopSeat again_a = loops.take(Kind::Connection);
  ASSERT_EQ(&on_a->context(), &loops.a);
  ASSERT_EQ(&again_a.context(), &loops.a);
  {
    LoopSeat moved = std::move(*on_a);
    on_a.reset();  // the moved-from seat holds nothing to give back
    LoopSeat next = loops.take(Kind::Connection);
    EXPECT_EQ(&next.context(), &loops.b) << "a: 2 seats, b: 1";
  }
  // `moved` and `next` are gone: a holds one seat (again_a), b one (on_b); a tie goes first.
  LoopSeat tie = loops.take(Kind::Connection);
  EXPECT_EQ(&tie.context(), &loops.a);
  // Assigning over a seat gives its old place back.
  tie = loops.take(Kind::Connection, &loops.b);  // taken while tie still holds a: b is less loaded
  EXPECT_EQ(&tie.context(), &loops.b);
  LoopSeat after = loops.take(Kind::Connection);
  EXPECT_EQ(&after.context(), &loops.a) << "a: 1 seat, b: 2";
}

TEST(LoopSet, OnlyTheThreadRunningALoopIsItsOwner) {
  TwoLoops loops;
  LoopSeat on_a = loops.take(Kind::Connection);
  LoopSeat on_b = loops.take(Kind::Connection);
  EXPECT_FALSE(on_a.on_owner_thread());
  bool owner_a = false, owner_b = true;
  asio::post(loops.a, [&] {
    owner_a = on_a.on_owner_thread();
    owner_b = on_b.on_owner_thread();
  });
  loops.a.run();
  EXPECT_TRUE(owner_a);
  EXPECT_FALSE(owner_b);
}

TEST(LoopSet, EachLoopCountsTheTrafficOfTheObjectsSeatedOnIt) {
  TwoLoops loops;
  const std::atomic<std::size_t>* a = loop_traffic(loops.a);
  const std::atomic<std::size_t>* b = loop_traffic(loops.b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  LoopSeat first = loops.take(Kind::Connection);
  LoopSeat second = loops.take(Kind::Connection);
  ASSERT_NE(&first.context(), &second.context());
  first.count_traffic(1000);
  first.count_traffic(24);
  second.count_traffic(7);
  const auto* firsts = &first.context() == &loops.a ? a : b;
  const auto* seconds = firsts == a ? b : a;
  EXPECT_EQ(firsts->load(), 1024u);
  EXPECT_EQ(seconds->load(), 7u);
  EXPECT_EQ(SetTraffic(loops.b).total(), 1031u) << "the set's total, reached from any of its loops";

  asio::io_context lone;
  EXPECT_EQ(loop_traffic(lone), nullptr);
  EXPECT_EQ(SetTraffic(lone).total(), 0u);
  EXPECT_EQ(SetTraffic().total(), 0u);
  LoopSeat outside = LoopSeat::take(lone, Kind::Connection);
  outside.count_traffic(5);  // counted nowhere
  EXPECT_EQ(firsts->load() + seconds->load(), 1031u);
}

}  // namespace
}  // namespace nq::async
