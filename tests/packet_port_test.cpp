// Receive batches filled by a port that is not a socket: order, the batch's capacity, and a
// datagram too long for a slot, which is never handed on.
#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <vector>

#include "transport/packet_port.hpp"

namespace nq::transport {
namespace {

// The two datagrams differ in length, content and address family, so swapped slots, a wrong length
// or a mixed-up source would show in the comparisons.
TEST(ReceiveBatch, DatagramsAddedComeOutInOrderWithTheirSources) {
  ReceiveBatch batch;
  const auto a = SocketAddress::from_endpoint({asio::ip::make_address("192.0.2.1"), 1});
  const auto b = SocketAddress::from_endpoint({asio::ip::make_address("2001:db8::1"), 2});
  const std::vector<std::uint8_t> first(100, 1), second(1500, 2);
  batch.clear();
  ASSERT_TRUE(batch.add(first, a));
  ASSERT_TRUE(batch.add(second, b));
  ASSERT_EQ(batch.size(), 2u);
  const auto m0 = batch.message(0), m1 = batch.message(1);
  EXPECT_EQ(std::vector<std::uint8_t>(m0.data.begin(), m0.data.end()), first);
  EXPECT_EQ(m0.segment_size, first.size()) << "one datagram, not a GRO run";
  EXPECT_EQ(*m0.source, a);
  EXPECT_EQ(std::vector<std::uint8_t>(m1.data.begin(), m1.data.end()), second);
  EXPECT_EQ(*m1.source, b);
  batch.clear();
  EXPECT_EQ(batch.size(), 0u);
}

// An overlong datagram is accepted by add and still takes up a slot, but its message comes back
// with empty data, which tells the reader to pass over it.
TEST(ReceiveBatch, AFullBatchRefusesMoreAndAnOverlongDatagramIsCut) {
  ReceiveBatch batch;
  batch.clear();
  const auto source = SocketAddress::from_endpoint({asio::ip::make_address("192.0.2.1"), 1});
  // One byte more than a slot holds is the smallest size that has to be cut.
  const std::vector<std::uint8_t> overlong(ReceiveBatch::kSlotSize + 1, 7);
  ASSERT_TRUE(batch.add(overlong, source));
  EXPECT_TRUE(batch.message(0).data.empty()) << "a cut datagram is never processed";
  const std::vector<std::uint8_t> small(10, 3);
  // Counting starts at 1 because the cut datagram already occupies slot 0; kMessages - 1 small
  // ones then fill the batch exactly.
  for (std::size_t i = 1; i < ReceiveBatch::kMessages; ++i) ASSERT_TRUE(batch.add(small, source));
  EXPECT_FALSE(batch.add(small, source));
  EXPECT_EQ(batch.size(), ReceiveBatch::kMessages);
}

}  // namespace
}  // namespace nq::transport
