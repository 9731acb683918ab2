// Anyone who knows a connection's ID (an on-path observer reads it off every packet) can send
// datagrams that the endpoint routes to that connection, far faster than they can be decrypted.
// What waits for the connection's worker is bounded by connection_inbox_bytes: the flood costs the
// host a bounded amount of memory, and the connection and the endpoint keep working.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "attack_support.hpp"
#include "config/limits.hpp"
#include "hostile/hostile_peer.hpp"

namespace {

using attack::Host;
using hostile::Bytes;
using hostile::HostilePeer;
using namespace std::chrono_literals;

constexpr std::size_t kSegment = 1200;
constexpr std::size_t kSegmentsPerSend = 54;  // one GSO send stays below 64 KiB
constexpr int kSenders = 4;

// Short-header packets for `dcid` with random contents, as one GSO buffer.
Bytes garbage_for(const Bytes& dcid, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes buffer(kSegment * kSegmentsPerSend);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
  for (std::size_t i = 0; i < kSegmentsPerSend; ++i) {
    std::uint8_t* packet = buffer.data() + i * kSegment;
    packet[0] = static_cast<std::uint8_t>(0x40 | (packet[0] & 0x3f));  // short header, fixed bit set
    std::copy(dcid.begin(), dcid.end(), packet + 1);
  }
  return buffer;
}

// Sends `buffer` to 127.0.0.1:`port` in segments of kSegment, over and over, until `stop`.
void flood(std::uint16_t port, const Bytes& buffer, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int segment = static_cast<int>(kSegment);
  const bool gso = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  while (!stop) {
    if (gso) {
      (void)::send(fd, buffer.data(), buffer.size(), 0);
    } else {
      for (std::size_t off = 0; off < buffer.size(); off += kSegment) (void)::send(fd, buffer.data() + off, kSegment, 0);
    }
  }
  ::close(fd);
}

TEST(RoutedFloodAttack, DatagramsForOneConnectionWaitInABoundedInbox) {
  attack::Key hostile_key;
  Host client{false, NORVANE_QUIC_TRUST_ANY_ED25519};
  Host server{true, NORVANE_QUIC_TRUST_ALLOW_LIST, {client.id, hostile_key.id}};
  auto peer = HostilePeer::client(server.port, {hostile_key.identity});
  ASSERT_TRUE(peer->run_until([&] { return peer->handshake_confirmed(); }, 10s))
      << "the admitted peer's handshake failed: " << peer->last_error();
  const Bytes dcid = peer->destination_id();
  ASSERT_FALSE(dcid.empty());
  server.drain();

  attack::MemoryWatch memory;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] { flood(server.port, garbage_for(dcid, static_cast<std::uint32_t>(i + 1)), stop); });
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& t : senders) t.join();

  // The batch being processed and the one filling, and some noise of the host's and the test's own
  // besides. Measured on loopback: about 10 MiB; with no bound on the inbox, about 40 MiB in these 3 s.
  const std::int64_t bound = 2 * static_cast<std::int64_t>(nq::limits::connection_inbox_bytes) + (12LL << 20);
  RecordProperty("peak_resident_growth_kib", std::to_string(memory.peak_growth() >> 10));
  if (attack::kPlainAllocator)
    EXPECT_LT(memory.peak_growth(), bound) << "the flood grew the host by " << (memory.peak_growth() >> 20) << " MiB";

  // The connection was not closed by what it could not decrypt, and the endpoint still admits peers.
  peer->run_until([] { return false; }, 1s);
  EXPECT_FALSE(peer->closed()) << "last error " << peer->last_error();
  server.drain();
  EXPECT_TRUE(attack::real_client_gets_through(client, server));
}

}  // namespace
