// The receive chunk pool: chunk sizes follow what a stream buffers, a chunk given back is the one
// handed out next (however many a burst held at once), and trim lets the excess go.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "transport/block_pool.hpp"

namespace nq::transport {
namespace {

TEST(BlockPool, ChunkSizeFollowsWhatTheStreamBuffers) {
  struct Case {
    std::size_t wanted, buffered, capacity;
  };
  const Case cases[] = {
      {1, 0, BlockPool::kMinChunk},                        // a few bytes: the smallest chunk
      {300, 0, 512},                                       // rounded up to a power of two
      {100, 3000, 4096},                                   // a stream that buffers more gets more
      {BlockPool::kBlockSize * 3, 0, BlockPool::kBlockSize},  // never past a block
      {1, BlockPool::kBlockSize * 100, BlockPool::kBlockSize},
  };
  BlockPool pool;
  for (const Case& c : cases) {
    const BlockPool::Chunk chunk = pool.take(c.wanted, c.buffered);
    EXPECT_EQ(chunk.capacity, c.capacity) << "wanted " << c.wanted << ", buffered " << c.buffered;
    ASSERT_NE(chunk.bytes, nullptr);
  }
}

// A reader a window behind holds many blocks at once; the next window is received into the same
// blocks rather than into freshly allocated ones.
TEST(BlockPool, AWholeBurstIsReusedByTheNextOne) {
  constexpr std::size_t kBurst = 200;  // 12.5 MiB of blocks at once
  BlockPool pool;
  std::vector<BlockPool::Chunk> held;
  std::set<const std::uint8_t*> first;
  for (std::size_t i = 0; i < kBurst; ++i) {
    held.push_back(pool.take(BlockPool::kBlockSize, BlockPool::kBlockSize));
    first.insert(held.back().bytes.get());
  }
  for (auto& chunk : held) pool.give(std::move(chunk));
  held.clear();
  EXPECT_EQ(pool.idle_bytes(), kBurst * BlockPool::kBlockSize);
  for (std::size_t i = 0; i < kBurst; ++i) {
    held.push_back(pool.take(BlockPool::kBlockSize, BlockPool::kBlockSize));
    EXPECT_TRUE(first.count(held.back().bytes.get())) << "block " << i << " was allocated afresh";
  }
  EXPECT_EQ(pool.idle_bytes(), 0u);
}

TEST(BlockPool, TrimKeepsAtMostWhatItIsToldLargestGoFirst) {
  BlockPool pool;
  std::vector<BlockPool::Chunk> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool.take(BlockPool::kBlockSize, 0));
  for (int i = 0; i < 4; ++i) held.push_back(pool.take(BlockPool::kMinChunk, 0));
  const std::uint8_t* small = held.back().bytes.get();
  for (auto& chunk : held) pool.give(std::move(chunk));
  held.clear();
  ASSERT_EQ(pool.idle_bytes(), 8 * BlockPool::kBlockSize + 4 * BlockPool::kMinChunk);

  pool.trim(2 * BlockPool::kBlockSize);
  EXPECT_LE(pool.idle_bytes(), 2 * BlockPool::kBlockSize);
  EXPECT_EQ(pool.idle_bytes() % BlockPool::kBlockSize, 4 * BlockPool::kMinChunk)
      << "the small chunks stay while large ones can go";
  EXPECT_EQ(pool.take(1, 0).bytes.get(), small);

  pool.trim(0);
  EXPECT_EQ(pool.idle_bytes(), 0u);
  EXPECT_NE(pool.take(1, 0).bytes, nullptr) << "an empty pool allocates";
}

}  // namespace
}  // namespace nq::transport
