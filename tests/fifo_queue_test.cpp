// The vector-backed FIFO: order through compaction, removal by value, and what an emptied queue
// keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/fifo_queue.hpp"

namespace nq::transport {
namespace {

std::vector<std::int64_t> contents(FifoQueue<std::int64_t>& queue) {
  std::vector<std::int64_t> out;
  queue.for_each([&](std::int64_t v) { out.push_back(v); });
  return out;
}

TEST(FifoQueue, KeepsOrderWhileItemsComeAndGoPastCompaction) {
  FifoQueue<std::int64_t> queue;
  std::int64_t next_in = 0;
  std::int64_t next_out = 0;
  // Two in, one out, for long enough that consumed slots are moved out many times.
  for (int round = 0; round < 1000; ++round) {
    queue.push_back(next_in++);
    queue.push_back(next_in++);
    ASSERT_EQ(queue.front(), next_out);
    queue.pop_front();
    ++next_out;
    ASSERT_EQ(queue.size(), static_cast<std::size_t>(next_in - next_out));
  }
  while (!queue.empty()) {
    ASSERT_EQ(queue.front(), next_out++);
    queue.pop_front();
  }
  EXPECT_EQ(next_out, next_in);
}

TEST(FifoQueue, RemoveTakesOutQueuedItemsOnlyAndKeepsTheOrder) {
  FifoQueue<std::int64_t> queue;
  // Stream 0 is a real ID, and consumed slots hold a default value of 0 too: only queued
  // items may go.
  for (std::int64_t v : {0, 4, 8, 0, 12}) queue.push_back(v);
  queue.pop_front();  // the first 0
  queue.remove(0);
  EXPECT_EQ(contents(queue), (std::vector<std::int64_t>{4, 8, 12}));
  queue.remove(8);
  EXPECT_EQ(contents(queue), (std::vector<std::int64_t>{4, 12}));
  queue.remove(99);
  EXPECT_EQ(contents(queue), (std::vector<std::int64_t>{4, 12}));
  queue.remove(4);
  queue.remove(12);
  EXPECT_TRUE(queue.empty());
  queue.push_back(16);
  EXPECT_EQ(queue.front(), 16);
}

TEST(FifoQueue, TruncateKeepsTheFirstItems) {
  FifoQueue<std::int64_t> queue;
  for (std::int64_t v = 0; v < 6; ++v) queue.push_back(v);
  queue.pop_front();
  queue.truncate(2);
  EXPECT_EQ(contents(queue), (std::vector<std::int64_t>{1, 2}));
  queue.truncate(0);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace nq::transport
