// The bounded datagram queue: past its capacity in bytes, or in datagrams (one per kHoldingCost
// bytes of it), the oldest go, so a flood of tiny or empty ones is bounded too.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/datagram_queue.hpp"

namespace nq::transport {
namespace {

constexpr std::size_t kCost = DatagramQueue::kHoldingCost;

std::vector<std::size_t> drain(DatagramQueue& queue) {
  std::vector<std::size_t> sizes;
  while (auto datagram = queue.pop()) sizes.push_back(datagram->size());
  return sizes;
}

TEST(DatagramQueue, PastTheCapacityTheOldestGo) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::size_t> pushed;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {"all fit", 300, {100, 100, 100}, {100, 100, 100}},
      {"one past: the oldest goes", 300, {100, 100, 100, 100}, {100, 100, 100}},
      {"a large one pushes out several", 400, {100, 100, 100, 100, 250}, {100, 250}},
      {"one larger than the capacity replaces everything", 300, {10, 10, 1000}, {1000}},
      {"a datagram of the whole capacity and an empty one fit", 1000, {1000, 0}, {1000, 0}},
      {"empty ones are bounded in number", 10 * kCost, std::vector<std::size_t>(1000, 0), std::vector<std::size_t>(10, 0)},
      {"so are tiny ones", 10 * kCost, std::vector<std::size_t>(1000, 1), std::vector<std::size_t>(10, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramQueue queue(c.capacity);
    for (const std::size_t size : c.pushed) queue.push(std::vector<std::uint8_t>(size, 1));
    EXPECT_EQ(queue.size(), c.kept.size());
    EXPECT_EQ(drain(queue), c.kept);
    // Emptied, it holds as much again: what was counted went with the datagrams.
    for (const std::size_t size : c.kept) queue.push(std::vector<std::uint8_t>(size, 1));
    EXPECT_EQ(queue.size(), c.kept.size());
  }
}

TEST(DatagramQueue, ClosedOutgoingQueueRefusesAndKeepsTheFirstReason) {
  OutgoingDatagrams out(1000);
  EXPECT_TRUE(out.push(std::vector<std::uint8_t>(10, 1)));
  EXPECT_FALSE(out.empty());
  out.close(ConnectionError::of_kind(ConnectionError::Kind::LocallyClosed));
  out.close(ConnectionError::of_kind(ConnectionError::Kind::TimedOut));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(out.push(std::vector<std::uint8_t>(10, 1)));
  ASSERT_TRUE(out.closed_reason().has_value());
  EXPECT_EQ(out.closed_reason()->kind, ConnectionError::Kind::LocallyClosed);
}

}  // namespace
}  // namespace nq::transport
