// The spare event buffers: a large buffer given back is handed out next, empty and with its
// capacity; small ones and those past the bound are left to the allocator.
#include <gtest/gtest.h>

#include <vector>

#include "ffi/spare_payloads.hpp"

namespace nq {
namespace {

Payload filled(std::size_t capacity) {
  Payload payload(capacity, 0x5a);
  return payload;
}

TEST(SparePayloads, KeepsAFewLargeBuffersAndHandsThemOutEmpty) {
  SparePayloads spares;
  EXPECT_EQ(spares.take().capacity(), 0u);  // none kept yet: a fresh buffer

  Payload large = filled(SparePayloads::kSmallest);
  const auto* bytes = large.data();
  spares.give(std::move(large));
  Payload again = spares.take();
  EXPECT_EQ(again.data(), bytes);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), SparePayloads::kSmallest);

  spares.give(filled(SparePayloads::kSmallest - 1));
  EXPECT_EQ(spares.take().capacity(), 0u);

  for (std::size_t k = 0; k < SparePayloads::kKept + 3; ++k) spares.give(filled(SparePayloads::kSmallest));
  std::size_t kept = 0;
  while (spares.take().capacity() > 0) ++kept;
  EXPECT_EQ(kept, SparePayloads::kKept);
}

}  // namespace
}  // namespace nq
