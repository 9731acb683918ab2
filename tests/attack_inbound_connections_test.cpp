// Peers that open connection after connection, each under a key of its own, so that no per-peer
// share stops them: an endpoint holds at most limits::inbound_connections of them, refuses the next
// client at once, and lets one in again as soon as a connection ends. Named Slow: it runs some four
// thousand handshakes, which only the plain build does in reasonable time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "attack_support.hpp"
#include "config/limits.hpp"

namespace {

using attack::Host;

constexpr std::size_t kLimit = nq::limits::inbound_connections;
constexpr std::size_t kPerKey = nq::limits::connections_per_peer;
constexpr std::size_t kWave = 64;  // below the handshakes that would send clients through Retry

// One runtime whose endpoints each have a key of their own.
struct Clients {
  NorvaneQuicRuntime* rt = nullptr;
  std::vector<uint64_t> endpoints;
  std::vector<uint8_t> buf = std::vector<uint8_t>(70000);

  explicit Clients(std::size_t count) {
    EXPECT_EQ(norvane_quic_runtime_open(&rt), 0);
    for (std::size_t k = 0; k < count; ++k) {
      uint8_t seed[NORVANE_QUIC_SEED_LEN];
      norvane_quic_generate_seed(seed);
      uint64_t ep = 0;
      uint16_t port = 0;
      EXPECT_EQ(norvane_quic_endpoint_open(rt, "127.0.0.1:0", seed, false, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0,
                                           &ep, &port, nullptr),
                0);
      endpoints.push_back(ep);
    }
  }
  ~Clients() { norvane_quic_runtime_close(rt); }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  uint64_t open(std::size_t endpoint, const Host& server) {
    uint64_t conn = 0;
    EXPECT_EQ(norvane_quic_connection_open(rt, endpoints[endpoint], server.addr.c_str(), nullptr, server.id, &conn), 0);
    return conn;
  }

  // Waits until each of `pending` is established or closed; returns how many were established.
  // The server's events are taken meanwhile, as a host would.
  std::size_t settle(std::vector<uint64_t> pending, Host& server, std::string* closed_reason = nullptr) {
    std::size_t established = 0;
    const auto deadline = attack::Clock::now() + std::chrono::seconds(30);
    while (!pending.empty() && attack::Clock::now() < deadline) {
      server.drain();
      NorvaneQuicEvent ev;
      uint32_t len = 0;
      if (norvane_quic_next_event(rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1) continue;
      if (ev.kind != NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED && ev.kind != NORVANE_QUIC_EVENT_CONNECTION_CLOSED)
        continue;
      const auto it = std::find(pending.begin(), pending.end(), ev.connection_id);
      if (it == pending.end()) continue;
      pending.erase(it);
      if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) {
        ++established;
      } else if (closed_reason != nullptr) {
        closed_reason->assign(reinterpret_cast<char*>(buf.data()), len);
      }
    }
    EXPECT_TRUE(pending.empty()) << pending.size() << " connections neither established nor closed";
    return established;
  }
};

TEST(InboundConnectionsSlow, AClientPastTheBoundIsRefusedUntilAConnectionEnds) {
  Host server{true, NORVANE_QUIC_TRUST_ANY_ED25519};
  Clients clients(kLimit / kPerKey + 1);
  std::vector<uint64_t> open;
  while (open.size() < kLimit) {
    std::vector<uint64_t> wave;
    for (std::size_t k = 0; k < kWave && open.size() + wave.size() < kLimit; ++k) {
      const std::size_t n = open.size() + wave.size();
      wave.push_back(clients.open(n / kPerKey, server));
    }
    ASSERT_EQ(clients.settle(wave, server), wave.size()) << "with " << open.size() << " open";
    open.insert(open.end(), wave.begin(), wave.end());
  }

  // The next client, under a key the endpoint has not seen, is refused.
  const std::size_t fresh = clients.endpoints.size() - 1;
  std::string reason;
  EXPECT_EQ(clients.settle({clients.open(fresh, server)}, server, &reason), 0u);
  EXPECT_NE(reason.find("CONNECTION_REFUSED"), std::string::npos) << reason;

  // One connection ends; a client gets in again once the endpoint has let it go.
  norvane_quic_connection_close(clients.rt, open.front(), 0, nullptr);
  bool admitted = false;
  const auto deadline = attack::Clock::now() + std::chrono::seconds(10);
  while (!admitted && attack::Clock::now() < deadline) {
    admitted = clients.settle({clients.open(fresh, server)}, server) == 1;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
