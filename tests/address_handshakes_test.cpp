// The per-address count of handshakes in flight: which addresses count as one client, the bound
// for proven and unproven clients apart, and that slots (also inside handshake tickets, and
// released from other threads) give their place back.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/limits.hpp"
#include "transport/address_handshakes.hpp"
#include "transport/handshake_count.hpp"

namespace {

using nq::transport::AddressHandshakes;
using nq::transport::AddressProof;
using nq::transport::AddressSlot;
using nq::transport::ClientAddress;
using nq::transport::HandshakeCount;
using nq::transport::HandshakeTicket;
using nq::transport::SocketAddress;

constexpr std::size_t kBound = nq::limits::handshakes_per_address;

SocketAddress at(const char* ip, unsigned short port = 4433) {
  return SocketAddress::from_endpoint(asio::ip::udp::endpoint(asio::ip::make_address(ip), port));
}

// Takes slots for `source` until refused (at most twice the bound); returns them.
std::vector<AddressSlot> fill(const std::shared_ptr<AddressHandshakes>& table, const SocketAddress& source,
                              AddressProof proof) {
  std::vector<AddressSlot> slots;
  while (slots.size() < 2 * kBound) {
    auto slot = AddressHandshakes::try_take(table, source, proof, true);
    if (!slot) break;
    slots.push_back(std::move(*slot));
  }
  return slots;
}

struct AddressCase {
  const char* a;
  const char* b;
  bool same_client;
};

TEST(AddressHandshakes, WhichAddressesCountAsOneClient) {
  const AddressCase cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // from a dual-stack socket
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"2001:db8:0:ff00::1", "2001:db8:0:ffff:1:2:3:4", true},  // one /56
      {"2001:db8:0:ff00::1", "2001:db8:0:fe00::1", false},
      {"2001:db8::1", "2001:db9::1", false},
      {"::c000:201", "192.0.2.1", false},  // an IPv6 address is never an IPv4 one
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress::of(at(c.a, 1000)) == ClientAddress::of(at(c.b, 2000)), c.same_client)
        << c.a << " and " << c.b;
  }
}

TEST(AddressHandshakes, EachAddressHoldsItsBoundProvenAndUnprovenApart) {
  auto table = std::make_shared<AddressHandshakes>();
  // Ports do not make new clients.
  std::vector<AddressSlot> unproven;
  for (unsigned short port = 1; unproven.size() < 2 * kBound; ++port) {
    auto slot = AddressHandshakes::try_take(table, at("198.51.100.7", port), AddressProof::Unproven, true);
    if (!slot) break;
    unproven.push_back(std::move(*slot));
  }
  ASSERT_EQ(unproven.size(), kBound);
  // Forged or not, unproven handshakes take nothing from the address's proven clients.
  auto proven = fill(table, at("198.51.100.7"), AddressProof::Proven);
  ASSERT_EQ(proven.size(), kBound);
  EXPECT_EQ(fill(table, at("198.51.100.8"), AddressProof::Unproven).size(), kBound);
  EXPECT_EQ(fill(table, at("2001:db8:1:100::1"), AddressProof::Proven).size(), kBound);

  // One place given back is one place free again.
  proven.pop_back();
  EXPECT_EQ(fill(table, at("198.51.100.7"), AddressProof::Proven).size(), 1u);
  AddressSlot moved = std::move(unproven.back());
  unproven.pop_back();  // its moved-from slot gives nothing back
  EXPECT_FALSE(AddressHandshakes::try_take(table, at("198.51.100.7"), AddressProof::Unproven, true));
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(fill(table, at("198.51.100.7"), AddressProof::Unproven).size(), 1u);

  // All given back: the address starts afresh.
  unproven.clear();
  proven.clear();
  EXPECT_EQ(fill(table, at("198.51.100.7"), AddressProof::Unproven).size(), kBound);
}

// While the endpoint has room, a burst from one address is admitted whole, and every one of it
// counts: once shares apply, the address gets nothing more until it is below its share.
TEST(AddressHandshakes, UnboundedTakesCountTowardsTheShare) {
  auto table = std::make_shared<AddressHandshakes>();
  std::vector<AddressSlot> burst;
  for (std::size_t i = 0; i < 3 * kBound; ++i) {
    auto slot = AddressHandshakes::try_take(table, at("192.0.2.9"), AddressProof::Unproven, false);
    ASSERT_TRUE(slot);
    burst.push_back(std::move(*slot));
  }
  EXPECT_FALSE(AddressHandshakes::try_take(table, at("192.0.2.9"), AddressProof::Unproven, true));
  burst.resize(kBound);
  EXPECT_FALSE(AddressHandshakes::try_take(table, at("192.0.2.9"), AddressProof::Unproven, true));
  burst.pop_back();
  EXPECT_TRUE(AddressHandshakes::try_take(table, at("192.0.2.9"), AddressProof::Unproven, true));
}

TEST(AddressHandshakes, AHandshakeTicketHoldsItsAddressSlot) {
  auto table = std::make_shared<AddressHandshakes>();
  auto count = std::make_shared<HandshakeCount>();
  std::vector<HandshakeTicket> tickets;
  for (auto& slot : fill(table, at("203.0.113.5"), AddressProof::Proven))
    tickets.push_back(HandshakeCount::take(count, std::move(slot)));
  ASSERT_EQ(tickets.size(), kBound);
  EXPECT_EQ(count->in_flight(), kBound);
  EXPECT_FALSE(AddressHandshakes::try_take(table, at("203.0.113.5"), AddressProof::Proven, true));
  tickets.front().release();  // the handshake ended: its address has a place again
  EXPECT_EQ(count->in_flight(), kBound - 1);
  EXPECT_TRUE(AddressHandshakes::try_take(table, at("203.0.113.5"), AddressProof::Proven, true));
  tickets.clear();
  EXPECT_EQ(count->in_flight(), 0u);
  EXPECT_EQ(fill(table, at("203.0.113.5"), AddressProof::Proven).size(), kBound);
}

// Handshakes end on any thread while the receive loop takes new slots.
TEST(AddressHandshakes, SlotsReleasedOnOtherThreadsGiveTheirPlacesBack) {
  auto table = std::make_shared<AddressHandshakes>();
  const SocketAddress shared_address = at("192.0.2.200");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const SocketAddress own = at(t % 2 == 0 ? "192.0.2.201" : "2001:db8:0:2::1");
      for (int i = 0; i < 2000; ++i) {
        auto a = AddressHandshakes::try_take(table, shared_address, AddressProof::Unproven, true);
        auto b = AddressHandshakes::try_take(table, own, AddressProof::Proven, true);
        EXPECT_TRUE(b.has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fill(table, shared_address, AddressProof::Unproven).size(), kBound);
  EXPECT_EQ(fill(table, at("192.0.2.201"), AddressProof::Proven).size(), kBound);
}

}  // namespace
