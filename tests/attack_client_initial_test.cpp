// A stranger's first datagram against a listening host whose allow-list does not name it: correctly
// protected client Initials (anyone can derive their keys) with a damaged ClientHello or with frames
// written into their padding. The host must refuse them, stay small, and go on serving.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "attack_support.hpp"
#include "hostile/hostile_peer.hpp"

namespace {

using attack::Host;
using hostile::Bytes;
using hostile::ClientHello;
using hostile::HostilePeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kAlertMissingExtension = 0x100 + 109;
constexpr std::uint64_t kTransportParameterError = 0x08;
constexpr std::uint64_t kAlertAccessDenied = 0x100 + 49;

class ClientInitialAttack : public ::testing::Test {
 protected:
  Host client{false, NORVANE_QUIC_TRUST_ANY_ED25519};
  Host server{true, NORVANE_QUIC_TRUST_ALLOW_LIST, {client.id}};

  // Sends the stranger's first flight and reads until the host answers with a close.
  std::unique_ptr<HostilePeer> attack(hostile::Rewrite rewrite) {
    auto stranger = HostilePeer::client(server.port);
    stranger->set_rewrite(std::move(rewrite));
    stranger->run_until([&] { return stranger->closed(); }, 10s);
    return stranger;
  }
};

struct HelloDamage {
  const char* name;
  std::function<void(ClientHello&)> edit;
  std::uint64_t expected_close;  // 0: any TLS alert
};

// ngtcp2 reads the peer's parameters from extension 0x39 only; without them it must never get as
// far as writing a server flight. Parameters it cannot decode are its own TRANSPORT_PARAMETER_ERROR.
const HelloDamage kHelloDamage[] = {
    {"missing", [](ClientHello& h) { h.remove(hostile::kTransportParametersExtension); }, kAlertMissingExtension},
    {"under the draft code point",
     [](ClientHello& h) { h.find(hostile::kTransportParametersExtension)->type = 0xffa5; }, kAlertMissingExtension},
    {"empty", [](ClientHello& h) { h.find(hostile::kTransportParametersExtension)->body.clear(); },
     kTransportParameterError},
    {"truncated",
     [](ClientHello& h) {
       auto& body = h.find(hostile::kTransportParametersExtension)->body;
       body.resize(body.size() / 2);
     },
     kTransportParameterError},
    {"garbage",
     [](ClientHello& h) {
       auto& body = h.find(hostile::kTransportParametersExtension)->body;
       for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0xff - i);
     },
     kTransportParameterError},
    {"twice",
     [](ClientHello& h) { h.extensions.push_back(*h.find(hostile::kTransportParametersExtension)); }, 0},
};

TEST_F(ClientInitialAttack, ClientHelloWithoutSoundTransportParametersIsRefusedAndTheHostServesOn) {
  for (const HelloDamage& damage : kHelloDamage) {
    SCOPED_TRACE(damage.name);
    auto stranger = attack(hostile::edit_first_initial(damage.edit, {}));
    const auto close = stranger->peer_close();
    ASSERT_TRUE(close.has_value()) << "no close from the host; last error " << stranger->last_error();
    if (damage.expected_close != 0) {
      EXPECT_EQ(close->error_code, damage.expected_close);
    } else {
      EXPECT_GE(close->error_code, 0x100U) << "not a TLS alert";
      EXPECT_LT(close->error_code, 0x200U) << "not a TLS alert";
    }
    EXPECT_FALSE(stranger->handshake_completed());
  }
  EXPECT_EQ(server.drain(), 0U) << "a stranger was admitted";
  EXPECT_TRUE(attack::real_client_gets_through(client, server));
}

// STOP_SENDING names a stream by its ID; a host that created state for every stream up to the one
// named would hold a million streams for the first ID and never finish for the second.
TEST_F(ClientInitialAttack, StopSendingInAnInitialCreatesNoStreams) {
  const std::uint64_t ids[] = {4194304, 1ULL << 36, (1ULL << 36) + 1, (1ULL << 36) + 3};
  attack::MemoryWatch memory;
  for (const std::uint64_t id : ids) {
    SCOPED_TRACE(id);
    Bytes frames;
    hostile::put_stop_sending(frames, id, 7);
    // ngtcp2 drops the connection of an Initial with a frame that has no place there; the retried
    // Initial carries the ClientHello alone and meets the allow-list.
    auto stranger = attack(hostile::into_padding(hostile::PacketKind::Initial, frames));
    const auto close = stranger->peer_close();
    ASSERT_TRUE(close.has_value()) << "no close from the host; last error " << stranger->last_error();
    EXPECT_EQ(close->error_code, kAlertAccessDenied);
  }
  RecordProperty("peak_resident_growth_kib", std::to_string(memory.peak_growth() >> 10));
  EXPECT_LT(memory.peak_growth(), 50LL << 20);
  EXPECT_EQ(server.drain(), 0U) << "a stranger was admitted";
  EXPECT_TRUE(attack::real_client_gets_through(client, server));
}

}  // namespace
