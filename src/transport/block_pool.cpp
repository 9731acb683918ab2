/*
 * Keeps one free list per chunk size: give() pushes, take() pops the latest, and idle_bytes_
 * follows both so trim() knows when to stop.
 */
#include "transport/block_pool.hpp"

#include <algorithm>
#include <bit>

namespace nq::transport {

std::size_t BlockPool::class_of(std::size_t capacity) noexcept {
  // Needs a power of two: 256 gives 8 - 8 = 0, 65536 gives 16 - 8 = 8.
  return static_cast<std::size_t>(std::countr_zero(capacity) - std::countr_zero(kMinChunk));
}

BlockPool::Chunk BlockPool::take(std::size_t wanted, std::size_t buffered) {
  // 300 wanted with 1000 buffered gives 1024; above 64 KiB the chunk is smaller than `wanted`.
  const std::size_t capacity = std::clamp(std::bit_ceil(std::max(wanted, buffered)), kMinChunk, kBlockSize);
  auto& idle = idle_[class_of(capacity)];
  if (idle.empty()) return Chunk{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity};
  Chunk chunk{std::move(idle.back()), capacity};
  idle.pop_back();
  idle_bytes_ -= capacity;
  return chunk;
}

void BlockPool::give(Chunk chunk) {
  if (!chunk.bytes) return;
  idle_bytes_ += chunk.capacity;
  idle_[class_of(chunk.capacity)].push_back(std::move(chunk.bytes));
}

void BlockPool::trim(std::size_t kept) noexcept {
  for (std::size_t c = kClasses; c-- > 0 && idle_bytes_ > kept;) {
    const std::size_t capacity = kMinChunk << c;
    auto& idle = idle_[c];
    // Whole chunks go, so the total can end below `kept`.
    while (!idle.empty() && idle_bytes_ > kept) {
      idle.pop_back();
      idle_bytes_ -= capacity;
    }
  }
}

}  // namespace nq::transport
