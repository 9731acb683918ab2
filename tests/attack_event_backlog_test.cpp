// Peers that churn: each connects under a fresh key, opens every stream its limits allow and
// leaves, while the host does not poll. Connection and stream events are never dropped, so the
// library stops taking in what would add more once limits::pending_lifecycle_events wait: new
// peers are turned away after their handshake, and the queue stays near that bound. Once the host
// polls, peers get in again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "attack_support.hpp"
#include "config/limits.hpp"
#include "hostile/hostile_peer.hpp"

namespace {

using attack::Host;
using hostile::Bytes;
using hostile::HostilePeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kBound = nq::limits::pending_lifecycle_events;
// Accepted, a StreamOpened and a StreamClosed for each stream, then ConnectionClosed.
constexpr std::uint64_t kEventsPerPeer = 2 + 2 * (nq::limits::peer_bidi_streams + nq::limits::peer_uni_streams);
constexpr int kPeers = static_cast<int>(kBound / kEventsPerPeer) + 16;

struct Tally {
  std::uint64_t total = 0, accepted = 0, opened = 0;
};

Tally take_all(Host& host) {
  Tally tally;
  std::vector<std::uint8_t> buf(70000);
  NorvaneQuicEvent ev;
  uint32_t len = 0;
  while (norvane_quic_next_event(host.rt, 0, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1) {
    ++tally.total;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED) ++tally.accepted;
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_OPENED) ++tally.opened;
  }
  return tally;
}

TEST(LifecycleBacklog, PeersThatChurnWhileTheHostDoesNotPollAreHeldNearTheBound) {
  Host client{false, NORVANE_QUIC_TRUST_ANY_ED25519};
  Host server{true, NORVANE_QUIC_TRUST_ANY_ED25519};
  attack::MemoryWatch memory;
  int turned_away = 0;
  for (int k = 0; k < kPeers; ++k) {
    auto peer = HostilePeer::client(server.port);
    if (!peer->run_until([&] { return peer->handshake_confirmed() || peer->closed(); }, 10s)) continue;
    // The last stream of each kind its limits allow opens every one below it.
    Bytes frames;
    const std::uint8_t data[] = {1};
    hostile::put_stream(frames, 4 * (nq::limits::peer_bidi_streams - 1), 0, data, false);
    hostile::put_stream(frames, 4 * (nq::limits::peer_uni_streams - 1) + 2, 0, data, false);
    if (!peer->closed() && peer->send_1rtt(frames)) peer->run_until([&] { return peer->closed(); }, 50ms);
    if (peer->closed()) {
      const auto close = peer->peer_close();
      if (close && close->error_code == 0) ++turned_away;
      continue;
    }
    peer->close(0);
  }
  EXPECT_GT(turned_away, 0) << "no peer was turned away";
  std::this_thread::sleep_for(200ms);  // the last connections' ends
  const Tally tally = take_all(server);
  RecordProperty("events_queued", std::to_string(tally.total));
  RecordProperty("peak_resident_growth_kib", std::to_string(memory.peak_growth() >> 10));
  // The bound, the events of the connection that reached it and the ends of what was open then.
  EXPECT_LE(tally.total, kBound + 2 * kEventsPerPeer);
  EXPECT_GE(tally.total, kBound);
  EXPECT_LT(tally.accepted, static_cast<std::uint64_t>(kPeers));
  if (attack::kPlainAllocator) EXPECT_LT(memory.peak_growth(), 256LL << 20);
  EXPECT_TRUE(attack::real_client_gets_through(client, server));
}

}  // namespace
