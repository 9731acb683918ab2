// An admitted peer turned hostile: each input is the payload of one 1-RTT packet of an established
// connection to a listening endpoint (the peer reconnects whenever the endpoint closed on it). The
// endpoint must obey the transport rules without harm; every so often another client must still
// get through, and the hostile peer is the only other one ever admitted.
//
// Input: the frames, as they go into the packet (at most what one packet holds).
// With NQ_FUZZ_CAPTURE_DIR set, the target writes its seed inputs into that directory and exits.
#include <chrono>
#include <memory>

#include "hostile/hostile_peer.hpp"
#include "hostile_fuzz_support.hpp"
#include "identity/rpk_identity.hpp"

namespace {

using hostile::Bytes;
using namespace std::chrono_literals;

constexpr unsigned kCheckEvery = 1000;
constexpr std::size_t kMaxFrames = 1100;

nqfuzz::RealPeers g_real;
uint8_t g_hostile_seed[NORVANE_QUIC_SEED_LEN];
uint8_t g_hostile_id[NORVANE_QUIC_PEER_ID_LEN];
std::shared_ptr<const hostile::TlsIdentity> g_hostile_identity;
std::unique_ptr<hostile::HostilePeer> g_peer;
unsigned g_connections = 0;

hostile::HostilePeer& connected_peer() {
  if (!g_peer || g_peer->closed()) {
    g_peer = hostile::HostilePeer::client(g_real.server.port, {g_hostile_identity});
    NQF_REQUIRE(g_peer->run_until([] { return g_peer->handshake_confirmed(); }, 10s),
                "the admitted peer could not connect: ngtcp2 error " + std::to_string(g_peer->last_error()));
    ++g_connections;
  }
  return *g_peer;
}

void seeds(const char* dir) {
  const std::uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
  auto seed = [&](const char* name, auto&& build) {
    Bytes frames;
    build(frames);
    nqfuzz::write_seed(dir, name, frames);
  };
  seed("stop-sending", [](Bytes& f) { hostile::put_stop_sending(f, 4, 3); });
  seed("stop-sending-far", [](Bytes& f) { hostile::put_stop_sending(f, 1ULL << 36, 3); });
  seed("stream", [&](Bytes& f) { hostile::put_stream(f, 0, 0, data, false); });
  seed("stream-uni-fin", [&](Bytes& f) { hostile::put_stream(f, 2, 0, data, true); });
  seed("stream-then-reset", [&](Bytes& f) {
    hostile::put_stream(f, 4, 0, data, false);
    hostile::put_reset_stream(f, 4, 9, sizeof data);
  });
  seed("max-streams", [](Bytes& f) { hostile::put_max_streams(f, true, 1ULL << 40); });
  seed("ping", [](Bytes& f) { hostile::put_ping(f); });
  seed("datagram", [&](Bytes& f) {
    f.push_back(0x31);
    hostile::put_varint(f, sizeof data);
    f.insert(f.end(), std::begin(data), std::end(data));
  });
  seed("new-connection-id", [](Bytes& f) {
    f.insert(f.end(), {0x18, 0x05, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    f.insert(f.end(), 16, 0xab);
  });
  seed("close", [](Bytes& f) { hostile::put_connection_close(f, 0); });
}

void report() {
  std::printf("established fuzzing: %u inputs over %u connections, %u real handshakes succeeded, slowest %.1f ms\n",
              g_real.inputs, g_connections, g_real.checks, g_real.worst_handshake_ms);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nqfuzz::capture_seeds_if_asked(seeds);
  norvane_quic_generate_seed(g_hostile_seed);
  norvane_quic_peer_id_from_seed(g_hostile_seed, g_hostile_id, nullptr);
  g_hostile_identity = hostile::TlsIdentity::create(
      nq::RpkIdentity::from_seed(std::span<const uint8_t, NORVANE_QUIC_SEED_LEN>(g_hostile_seed)).value());
  g_real.open(kCheckEvery, {g_hostile_id});
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hostile::HostilePeer& peer = connected_peer();
  const std::size_t received = peer.datagrams_received();
  peer.send_1rtt(std::span(data, std::min(size, kMaxFrames)));
  // An answer (an acknowledgement, a reply, a close) shows the input was processed.
  for (int i = 0; i < 10 && peer.datagrams_received() == received && !peer.closed(); ++i) peer.receive(5ms);
  peer.flush();
  g_real.drain();
  g_real.input_done();
  return 0;
}
