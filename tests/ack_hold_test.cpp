// When the acknowledgement of a received packet may wait for a reply, and when the wait ends.
#include <gtest/gtest.h>

#include "transport/ack_hold.hpp"

namespace nq::transport {
namespace {

constexpr Timestamp kT = 5'000'000'000;

struct ReceiveCase {
  const char* name;
  std::size_t packets;
  bool brought_data;
  bool quiet;
  bool holds;
};

class AckHoldReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(AckHoldReceive, HoldsOnlyForALonePacketWithDataOnAQuietConnection) {
  const ReceiveCase& c = GetParam();
  AckHold hold;
  EXPECT_EQ(hold.on_receive(kT, c.packets, c.brought_data, c.quiet), c.holds);
  EXPECT_EQ(hold.held(), c.holds);
  // While a hold stands, deadline() answers with the window's end even though the time passed in
  // is earlier; without one it hands that time back unchanged.
  EXPECT_EQ(hold.deadline(kT + 10), c.holds ? kT + AckHold::kWindow : kT + 10);
}

// The first row meets every condition, and each later row changes just one input, so a failure
// points at the condition that broke.
INSTANTIATE_TEST_SUITE_P(Cases, AckHoldReceive,
                         ::testing::Values(ReceiveCase{"lone_data_quiet", 1, true, true, true},
                                           ReceiveCase{"two_packets", 2, true, true, false},
                                           ReceiveCase{"no_data", 1, false, true, false},
                                           ReceiveCase{"in_flight", 1, true, false, false},
                                           ReceiveCase{"empty_batch", 0, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AckHold, TheNextPacketEndsTheHoldAndIsNotHeldItself) {
  AckHold hold;
  ASSERT_TRUE(hold.on_receive(kT, 1, true, true));
  // This packet would start a hold by itself, but one is standing, so it ends that one and returns
  // false.
  EXPECT_FALSE(hold.on_receive(kT + 100, 1, true, true));
  EXPECT_FALSE(hold.held());
  // The one after that starts a hold again.
  EXPECT_TRUE(hold.on_receive(kT + 200, 1, true, true));
}

TEST(AckHold, AFlushEndsTheHold) {
  AckHold hold;
  ASSERT_TRUE(hold.on_receive(kT, 1, true, true));
  hold.release();
  EXPECT_FALSE(hold.held());
  EXPECT_EQ(hold.deadline(kT + 10), kT + 10);
}

TEST(AckHold, ATimerBeforeTheWindowsEndLeavesItStandingOneAtItsEndEndsIt) {
  AckHold hold;
  ASSERT_TRUE(hold.on_receive(kT, 1, true, true));
  // ngtcp2's own deadline, earlier than the window's end, does not end the hold.
  EXPECT_EQ(hold.deadline(kT + 5'000), kT + AckHold::kWindow);
  // The window excludes its end: one tick before, the hold still stands.
  EXPECT_TRUE(hold.stands_at(kT + AckHold::kWindow - 1));
  // Asking also changes state: at the window's end the call returns false and drops the hold,
  // which held() then confirms, so the order of these checks matters.
  EXPECT_FALSE(hold.stands_at(kT + AckHold::kWindow));
  EXPECT_FALSE(hold.held());
  EXPECT_FALSE(hold.stands_at(kT + AckHold::kWindow + 1));
}

}  // namespace
}  // namespace nq::transport
