// Packets the endpoint handles without a connection: reading the IDs that route a datagram,
// recognising a client's first Initial, and writing version negotiation, stateless resets and the
// refusal or the Retry of an attempt. Part of the thin layer over ngtcp2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/connection_id.hpp"

namespace nq::transport {

inline constexpr std::size_t kStatelessResetTokenLength = 16;
using StatelessResetToken = std::array<std::uint8_t, kStatelessResetTokenLength>;
using ResetSecret = std::array<std::uint8_t, 32>;

struct PacketRoute {
  bool long_header = false;
  bool unsupported_version = false;  // long header of a version we do not speak
  std::uint32_t version = 0;
  ConnectionId dcid;
  ConnectionId scid;  // long header only
};

// Short headers are read with the length of the IDs we hand out. Absent: not a QUIC packet.
std::optional<PacketRoute> decode_route(std::span<const std::uint8_t> datagram);

struct InitialPacket {
  std::uint32_t version = 0;
  ConnectionId dcid;  // chosen by the client
  ConnectionId scid;  // the client's own ID
};

// A client's first Initial that may start a connection, and the token it carries (a view into the
// datagram; empty when there is none). Absent: anything else.
struct ClientInitial {
  InitialPacket packet;
  std::span<const std::uint8_t> token;
};
std::optional<ClientInitial> accept_initial(std::span<const std::uint8_t> datagram);

// Each returns the length written into `out`, or 0 when nothing should be sent.
std::size_t write_version_negotiation(std::span<std::uint8_t> out, const PacketRoute& route);
std::size_t write_stateless_reset(std::span<std::uint8_t> out, const StatelessResetToken& token,
                                  std::size_t length);
// An Initial with CONNECTION_CLOSE(error_code), readable by the client without any state here.
std::size_t write_initial_close(std::span<std::uint8_t> out, const InitialPacket& initial, std::uint64_t error_code);
// A Retry that sends the client to `retry_scid`, with `token` for its next Initial.
std::size_t write_retry(std::span<std::uint8_t> out, const InitialPacket& initial, const ConnectionId& retry_scid,
                        std::span<const std::uint8_t> token);

StatelessResetToken stateless_reset_token(const ResetSecret& secret, const ConnectionId& id);

// Fills `out` from the library's nonce-grade random source.
void random_bytes(std::span<std::uint8_t> out);

// The QUIC version our clients speak.
std::uint32_t client_version() noexcept;

}  // namespace nq::transport
