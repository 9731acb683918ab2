// A hostile server against the library's connecting client: its transport parameters are kept,
// left out, replaced, cut, flipped or extended, and arbitrary frames go into the padding of its
// Initial and Handshake packets. Every input is one connection attempt of the client, which must
// end (established or closed) without harm; every so often the same client endpoint must still
// connect to a real server.
//
// Input: byte 0: parameters mode; bytes 1-2: its arguments; byte 3: a length n, then n bytes for the
// mode; then two bytes giving the length of the Initial frames, those frames, and the rest: the
// Handshake frames.
// With NQ_FUZZ_CAPTURE_DIR set, the target writes its seed inputs into that directory and exits.
#include <chrono>

#include "hostile/hostile_peer.hpp"
#include "hostile_fuzz_support.hpp"

namespace {

using hostile::Bytes;
using hostile::PacketKind;
using namespace std::chrono_literals;

constexpr unsigned kCheckEvery = 500;
constexpr auto kAttemptLimit = 300ms;

nqfuzz::RealPeers g_real;  // the client under attack, and the real server it must still reach
std::shared_ptr<const hostile::TlsIdentity> g_hostile;  // the key of every hostile server
unsigned g_established = 0;

hostile::ParamsHook params_hook(std::uint8_t mode, std::uint8_t a, std::uint8_t b, Bytes data) {
  return [=](Bytes& encoded, bool& send) {
    switch (mode % 6) {
      case 0:
        break;
      case 1:
        send = false;
        break;
      case 2:
        encoded = data;
        break;
      case 3:
        encoded.resize(encoded.empty() ? 0 : a % encoded.size());
        break;
      case 4:
        if (!encoded.empty()) encoded[a % encoded.size()] ^= b == 0 ? 0xff : b;
        break;
      case 5:  // more parameters after ngtcp2's own (a repeated one overrides, or is refused)
        encoded.insert(encoded.end(), data.begin(), data.end());
        break;
    }
  };
}

// Frames go where the padding of the first Initial and the first Handshake packet begins.
hostile::Rewrite rewrite_for(Bytes initial, Bytes handshake) {
  auto into_initial = hostile::into_padding(PacketKind::Initial, std::move(initial));
  auto into_handshake = hostile::into_padding(PacketKind::Handshake, std::move(handshake));
  return [=](PacketKind kind, std::span<std::uint8_t> payload) mutable {
    into_initial(kind, payload);
    into_handshake(kind, payload);
  };
}

Bytes seed_input(std::uint8_t mode, std::uint8_t a, std::uint8_t b, const Bytes& data, const Bytes& initial,
                 const Bytes& handshake) {
  Bytes in{mode, a, b, static_cast<std::uint8_t>(data.size())};
  in.insert(in.end(), data.begin(), data.end());
  in.push_back(static_cast<std::uint8_t>(initial.size() >> 8));
  in.push_back(static_cast<std::uint8_t>(initial.size()));
  in.insert(in.end(), initial.begin(), initial.end());
  in.insert(in.end(), handshake.begin(), handshake.end());
  return in;
}

void seeds(const char* dir) {
  nqfuzz::write_seed(dir, "plain", seed_input(0, 0, 0, {}, {}, {}));
  nqfuzz::write_seed(dir, "omitted", seed_input(1, 0, 0, {}, {}, {}));
  nqfuzz::write_seed(dir, "replaced", seed_input(2, 0, 0, {0x01, 0x02, 0x44, 0x00}, {}, {}));
  nqfuzz::write_seed(dir, "cut", seed_input(3, 9, 0, {}, {}, {}));
  nqfuzz::write_seed(dir, "flipped", seed_input(4, 3, 0x40, {}, {}, {}));
  // max_udp_payload_size 1199 (below the minimum), and a second initial_max_data.
  nqfuzz::write_seed(dir, "extended", seed_input(5, 0, 0, {0x03, 0x02, 0x44, 0xaf, 0x04, 0x01, 0x00}, {}, {}));
  Bytes initial, handshake;
  hostile::put_ping(initial);
  const std::uint8_t data[] = {0x08, 0, 0, 4, 1, 2, 3, 4};
  hostile::put_crypto(initial, 900, data);
  hostile::put_ping(handshake);
  hostile::put_crypto(handshake, 5000, data);
  handshake.insert(handshake.end(), {0x02, 0x05, 0x00, 0x00, 0x00});  // ACK of a packet never sent
  nqfuzz::write_seed(dir, "frames", seed_input(0, 0, 0, {}, initial, handshake));
  Bytes close;
  hostile::put_connection_close(close, 0x16d);
  nqfuzz::write_seed(dir, "close", seed_input(0, 0, 0, {}, {}, close));
}

void report() {
  std::printf("server flight fuzzing: %u inputs, %u established, %u real handshakes succeeded, slowest %.1f ms\n",
              g_real.inputs, g_established, g_real.checks, g_real.worst_handshake_ms);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nqfuzz::capture_seeds_if_asked(seeds);
  g_real.open(kCheckEvery);
  g_hostile = hostile::TlsIdentity::create(nullptr);
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nqfuzz::Reader in(data, size);
  const std::uint8_t mode = in.byte(), a = in.byte(), b = in.byte();
  Bytes mode_data(in.byte());
  for (auto& byte : mode_data) byte = in.byte();
  const std::size_t initial_length = std::size_t{in.byte()} << 8 | in.byte();
  Bytes initial;
  for (std::size_t k = 0; k < initial_length && !in.empty(); ++k) initial.push_back(in.byte());
  const std::string_view rest = in.rest();

  hostile::PeerOptions options;
  options.identity = g_hostile;
  options.params = params_hook(mode, a, b, std::move(mode_data));
  auto server = hostile::HostilePeer::server(std::move(options));
  server->set_rewrite(rewrite_for(std::move(initial), Bytes(rest.begin(), rest.end())));
  const std::string addr = "127.0.0.1:" + std::to_string(server->port());
  uint64_t conn = 0;
  NQF_REQUIRE(norvane_quic_connection_open(g_real.client.rt, g_real.client.ep, addr.c_str(), nullptr, nullptr, &conn) == 0,
              nqfuzz::last_error(g_real.client.rt));
  NQF_REQUIRE(server->accept(5s), "the client sent no Initial");

  // Until the client reports the attempt's outcome, or gives up on a server that went quiet.
  const auto deadline = std::chrono::steady_clock::now() + kAttemptLimit;
  NorvaneQuicEvent ev;
  std::vector<uint8_t> buf(70000);
  bool reported = false;
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    server->flush();
    server->receive(2ms);
    uint32_t len = 0;
    while (norvane_quic_next_event(g_real.client.rt, 0, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1) {
      if (ev.connection_id != conn) continue;
      reported = true;
      if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) ++g_established;
    }
  }
  norvane_quic_connection_close(g_real.client.rt, conn, 0, nullptr);
  server->close(0);
  g_real.input_done();
  return 0;
}
