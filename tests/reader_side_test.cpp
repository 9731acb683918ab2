// Which loop reads an endpoint's socket: the own loop unless it is busy while the neighbour has
// quiet traffic, decided once per window.
#include "transport/reader_side.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nq::transport::ReaderSide;
using Side = ReaderSide::Side;

constexpr std::size_t kBusy = ReaderSide::kBusyBytes;

struct WindowCase {
  const char* name;
  std::size_t own;
  std::size_t neighbour;
  Side expected;
};

class ReaderSideWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(ReaderSideWindow, ChoosesTheSideForTheNextWindow) {
  const WindowCase& c = GetParam();
  ReaderSide side;
  side.count(Side::Own, c.own);
  side.count(Side::Neighbour, c.neighbour);
  EXPECT_EQ(side.end_window(ReaderSide::kWindow), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, ReaderSideWindow,
    testing::Values(WindowCase{"nothing", 0, 0, Side::Own},
                    WindowCase{"one_busy_loop_alone", kBusy, 0, Side::Own},
                    WindowCase{"busy_own_beside_a_quiet_neighbour", kBusy, 64, Side::Neighbour},
                    WindowCase{"own_just_under_busy", kBusy - 1, 64, Side::Own},
                    WindowCase{"both_busy", kBusy, kBusy, Side::Own},
                    WindowCase{"busy_neighbour_beside_a_quiet_own", 64, kBusy, Side::Own}),
    [](const testing::TestParamInfo<WindowCase>& p) { return std::string(p.param.name); });

TEST(ReaderSide, CountsAddUpWithinAWindowAndStartAfreshAfterIt) {
  ReaderSide side;
  EXPECT_TRUE(side.window_over(ReaderSide::kWindow));
  EXPECT_EQ(side.end_window(ReaderSide::kWindow), Side::Own);
  // The next window ends a window's length after that end, not before.
  EXPECT_FALSE(side.window_over(2 * ReaderSide::kWindow - 1));
  EXPECT_TRUE(side.window_over(2 * ReaderSide::kWindow));
  side.count(Side::Own, kBusy / 2);
  side.count(Side::Own, kBusy / 2);
  side.count(Side::Neighbour, 1);
  EXPECT_EQ(side.end_window(2 * ReaderSide::kWindow), Side::Neighbour);
  // Nothing carries over: a window without traffic goes back to the own loop.
  EXPECT_EQ(side.end_window(3 * ReaderSide::kWindow), Side::Own);
}

}  // namespace
