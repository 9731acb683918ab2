// How a send round joins packets into GSO batches, and the pool that lends the rounds' memory.
#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "transport/send_scratch.hpp"

namespace nq::transport {
namespace {

SocketAddress address(const char* ip) { return SocketAddress::from_endpoint({asio::ip::make_address(ip), 443}); }

struct Packet {
  std::size_t length;
  const char* destination = "192.0.2.1";
};

struct BatchCase {
  const char* name;
  std::vector<Packet> packets;
  std::size_t max_segments;
  std::vector<std::size_t> batch_bytes;  // expected: one entry per batch
};

class Batching : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batching, PacketsJoinTheLastBatchOnlyWhereOneSendCarriesThem) {
  const BatchCase& c = GetParam();
  SendScratch scratch;
  // Room for the largest case: 60 packets of 1400 bytes are 84000 bytes, within both the 256 KiB
  // and the 64 packets given here.
  scratch.begin_round(256 * 1024, 64);
  for (const Packet& p : c.packets) {
    // The room is asked for before each packet is added. Its bytes stay unwritten, as batching is
    // judged here by length, destination and segment limit alone.
    ASSERT_GE(scratch.next(p.length).size(), p.length);
    scratch.add_packet(p.length, address(p.destination), c.max_segments);
  }
  std::vector<std::size_t> sizes;
  std::size_t offset = 0;
  for (const OutgoingDatagram& batch : scratch.batches()) {
    sizes.push_back(batch.data.size());
    // next(0) points just past the last packet, so going back by used() gives the start of the
    // round's memory. With batches of 2900 and 1200 bytes, used() is 4100 and the second batch
    // must begin 2900 bytes in.
    EXPECT_EQ(batch.data.data(), scratch.next(0).data() - scratch.used() + offset) << "batches follow each other";
    offset += batch.data.size();
  }
  EXPECT_EQ(sizes, c.batch_bytes);
  // No byte of the round may fall outside the batches.
  EXPECT_EQ(offset, scratch.used());
}

// GSO cuts a batch into equal segments of which only the last may be shorter, so 1200, 1200 and
// 500 join as 2900 and the next 1200 starts anew. In the last case 46 packets of 1400 bytes make
// 64400; a 47th would make 65800, more than the 65535 bytes an IP datagram can hold.
INSTANTIATE_TEST_SUITE_P(
    Rounds, Batching,
    ::testing::Values(
        BatchCase{"equal_sizes_join", {{1200}, {1200}, {1200}}, 64, {3600}},
        BatchCase{"a_shorter_last_packet_joins_and_ends_the_batch", {{1200}, {1200}, {500}, {1200}}, 64, {2900, 1200}},
        BatchCase{"a_larger_packet_starts_a_batch", {{1000}, {1200}}, 64, {1000, 1200}},
        BatchCase{"another_destination_starts_a_batch", {{1200}, {1200, "192.0.2.2"}, {1200, "192.0.2.2"}}, 64, {1200, 2400}},
        BatchCase{"the_segment_limit_starts_a_batch", {{1200}, {1200}, {1200}, {1200}, {1200}}, 2, {2400, 2400, 1200}},
        BatchCase{"no_gso_sends_one_by_one", {{1200}, {1200}}, 1, {1200, 1200}},
        BatchCase{"the_ip_datagram_limit_starts_a_batch",
                  std::vector<Packet>(60, Packet{1400}), 64, {46 * 1400, 14 * 1400}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendScratch, ARoundStartsEmptyAndRefusesPacketsBeyondItsCount) {
  SendScratch scratch;
  scratch.begin_round(4096, 2);
  scratch.add_packet(100, address("192.0.2.1"), 64);
  scratch.add_packet(100, address("192.0.2.1"), 64);
  // The packet count is what refuses the third one: only 200 of the 4096 bytes are taken.
  EXPECT_THROW(scratch.add_packet(100, address("192.0.2.1"), 64), std::length_error);
  scratch.begin_round(4096, 2);
  EXPECT_EQ(scratch.used(), 0u);
  EXPECT_TRUE(scratch.batches().empty());
  EXPECT_EQ(scratch.next(10000).size(), 4096u) << "the room is cut to what the round holds";
}

TEST(SendScratchPool, AGivenScratchIsLentAgainWithItsMemory) {
  SendScratchPool pool;
  auto first = pool.take();
  first->begin_round(64 * 1024, 8);
  SendScratch* raw = first.get();
  pool.give(std::move(first));
  auto again = pool.take();
  // The pointer is only compared, which shows that the pool lent the same object again.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->next(64 * 1024).size(), 64u * 1024) << "its buffer stays allocated";
  pool.give(nullptr);  // nothing to keep: ignored
}

}  // namespace
}  // namespace nq::transport
