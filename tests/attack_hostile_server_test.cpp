// A hostile server against the library's connecting client: its flight carries transport
// parameters that are missing, damaged or false. The client must end the attempt with a clean
// failure (a CONNECTION_CLOSE with the right code, a ConnectionClosed event), never abort.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "attack_support.hpp"
#include "hostile/hostile_peer.hpp"

namespace {

using attack::Host;
using hostile::Bytes;
using hostile::HostilePeer;
using namespace std::chrono_literals;

// QUIC carries a TLS alert as 0x100 plus the alert number, so alert 109 arrives as close code
// 0x16d.
constexpr std::uint64_t kAlertMissingExtension = 0x100 + 109;
constexpr std::uint64_t kTransportParameterError = 0x08;

struct ParamsCase {
  const char* name;
  hostile::PeerOptions options;
  std::uint64_t expected_close;
};

std::vector<ParamsCase> cases() {
  std::vector<ParamsCase> all;
  // Hooks added here work on the encoded parameter bytes, or clear `send` to leave them out.
  auto add = [&](const char* name, hostile::ParamsHook hook, std::uint64_t expected) {
    hostile::PeerOptions options;
    options.params = std::move(hook);
    all.push_back({name, std::move(options), expected});
  };
  add("missing", [](Bytes&, bool& send) { send = false; }, kAlertMissingExtension);
  add("empty", [](Bytes& b, bool&) { b.clear(); }, kTransportParameterError);
  add("truncated", [](Bytes& b, bool&) { b.resize(b.size() / 2); }, kTransportParameterError);
  add("garbage", [](Bytes& b, bool&) { std::fill(b.begin(), b.end(), 0xfe); }, kTransportParameterError);
  // These parameters stay well formed and only one value is false, so decoding succeeds and the
  // client has to compare the ID with the one it first sent. Flipping all bits of byte 0
  // guarantees a mismatch.
  hostile::PeerOptions liar;
  liar.local_params = [](ngtcp2_transport_params& p) { p.original_dcid.data[0] ^= 0xff; };
  all.push_back({"naming another original connection ID", std::move(liar), kTransportParameterError});
  return all;
}

TEST(HostileServerAttack, ServerFlightWithUnsoundTransportParametersFailsTheClientCleanly) {
  Host client{false, NORVANE_QUIC_TRUST_ANY_ED25519};
  // One client host serves all cases, so each attempt also shows that it outlived the one before.
  for (ParamsCase& c : cases()) {
    SCOPED_TRACE(c.name);
    auto server = HostilePeer::server(std::move(c.options));
    // The peer needs its own thread because this one is busy polling the client's events.
    std::thread serving([&] {
      if (server->accept(10s)) server->run_until([&] { return server->closed(); }, 10s);
    });
    uint64_t conn = 0;
    const std::string addr = "127.0.0.1:" + std::to_string(server->port());
    ASSERT_EQ(norvane_quic_connection_open(client.rt, client.ep, addr.c_str(), nullptr, nullptr, &conn), 0);
    NorvaneQuicEvent ev{};
    std::string reason;
    bool ended = false;
    const auto deadline = attack::Clock::now() + 15s;
    std::vector<uint8_t> buf(70000);
    while (!ended && attack::Clock::now() < deadline) {
      uint32_t len = 0;
      // A 20 ms wait without an event and an event of another connection both just poll again
      // until the deadline.
      if (norvane_quic_next_event(client.rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1 ||
          ev.connection_id != conn)
        continue;
      // The first event of this connection ends the loop whatever its kind, so an established
      // connection would fail the kind check below.
      reason.assign(reinterpret_cast<char*>(buf.data()), len);
      ended = true;
    }
    // Joining comes first because the thread uses `server`, which is read below, and because a
    // failed ASSERT returns at once and would destroy a joinable thread, which terminates the
    // process.
    serving.join();
    ASSERT_TRUE(ended) << "the client reported nothing";
    EXPECT_EQ(ev.kind, NORVANE_QUIC_EVENT_CONNECTION_CLOSED) << reason;
    const auto close = server->peer_close();
    ASSERT_TRUE(close.has_value()) << "the client sent no close; " << reason;
    EXPECT_EQ(close->error_code, c.expected_close) << reason;
  }
}

}  // namespace
