// An admitted peer turned hostile: after a real handshake it sends 1-RTT packets whose frames name
// streams far beyond the limits the host advertised, or send data past its receive windows. The
// transport rules refuse them (the host closes with STREAM_LIMIT_ERROR, STREAM_STATE_ERROR or
// FLOW_CONTROL_ERROR), the host holds no state for them, and it goes on serving.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "attack_support.hpp"
#include "config/limits.hpp"
#include "hostile/hostile_peer.hpp"

namespace {

using attack::Host;
using hostile::Bytes;
using hostile::HostilePeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kFlowControlError = 0x03;
constexpr std::uint64_t kStreamLimitError = 0x04;
constexpr std::uint64_t kStreamStateError = 0x05;
constexpr std::uint64_t kBeyond = 1ULL << 36;

struct FrameCase {
  const char* name;
  std::function<void(Bytes&)> frames;
  std::uint64_t expected_close;
};

const FrameCase kCases[] = {
    {"STOP_SENDING on client stream 4194304", [](Bytes& b) { hostile::put_stop_sending(b, 4194304, 1); },
     kStreamLimitError},
    {"STOP_SENDING on client stream 2^36", [](Bytes& b) { hostile::put_stop_sending(b, kBeyond, 1); },
     kStreamLimitError},
    {"STOP_SENDING within the limit, then beyond it",
     [](Bytes& b) {
       hostile::put_stop_sending(b, 4, 1);
       hostile::put_stop_sending(b, kBeyond + 4, 1);
     },
     kStreamLimitError},
    {"STOP_SENDING on a server stream never opened", [](Bytes& b) { hostile::put_stop_sending(b, kBeyond + 1, 1); },
     kStreamStateError},
    {"RESET_STREAM on client stream 2^36", [](Bytes& b) { hostile::put_reset_stream(b, kBeyond, 1, 0); },
     kStreamLimitError},
    {"STREAM on client stream 2^36",
     [](Bytes& b) {
       const std::uint8_t data[] = {1, 2, 3};
       hostile::put_stream(b, kBeyond, 0, data, false);
     },
     kStreamLimitError},
    {"STREAM on client unidirectional stream 2^36 + 2",
     [](Bytes& b) {
       const std::uint8_t data[] = {1};
       hostile::put_stream(b, kBeyond + 2, 0, data, true);
     },
     kStreamLimitError},
    // One byte at the end of a stream's largest window: past it however far the window grew.
    {"STREAM past the stream receive window",
     [](Bytes& b) {
       const std::uint8_t data[] = {1};
       hostile::put_stream(b, 0, nq::limits::stream_receive_window, data, false);
     },
     kFlowControlError},
    // Each stream stays within its first window, and together they pass the connection's largest
    // one: the gaps below each stream's end count against the connection too.
    {"STREAM on many streams past the connection receive window",
     [](Bytes& b) {
       const std::uint8_t data[] = {1};
       constexpr std::uint64_t kOffset = 8 * 1024 * 1024 - 1;
       for (std::uint64_t k = 0; k * kOffset <= nq::limits::connection_receive_window; ++k)
         hostile::put_stream(b, 4 * k, kOffset, data, false);
     },
     kFlowControlError},
};

TEST(EstablishedPeerAttack, FramesNamingStreamsBeyondTheLimitsAreRefusedAndCostNothing) {
  attack::Key hostile_key;
  Host client{false, NORVANE_QUIC_TRUST_ANY_ED25519};
  Host server{true, NORVANE_QUIC_TRUST_ALLOW_LIST, {client.id, hostile_key.id}};
  attack::MemoryWatch memory;
  for (const FrameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peer = HostilePeer::client(server.port, {hostile_key.identity});
    ASSERT_TRUE(peer->run_until([&] { return peer->handshake_confirmed(); }, 10s))
        << "the admitted peer's handshake failed: " << peer->last_error();
    Bytes frames;
    c.frames(frames);
    ASSERT_TRUE(peer->send_1rtt(frames));
    peer->run_until([&] { return peer->closed(); }, 10s);
    const auto close = peer->peer_close();
    ASSERT_TRUE(close.has_value()) << "the host did not close; last error " << peer->last_error();
    EXPECT_EQ(close->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT);
    EXPECT_EQ(close->error_code, c.expected_close);
  }
  RecordProperty("peak_resident_growth_kib", std::to_string(memory.peak_growth() >> 10));
  EXPECT_LT(memory.peak_growth(), 50LL << 20);
  server.drain();
  EXPECT_TRUE(attack::real_client_gets_through(client, server));
}

}  // namespace
