/*
 * Converts between the endpoint's packet types and ngtcp2's for datagrams that belong to no
 * connection. decode_route and accept_initial read a datagram and return nothing when it cannot be
 * used; the write functions build a reply from what was read, swapping the client's IDs so that it
 * is addressed back. ngtcp2 failures become a length of 0 there, while a failing random source or
 * token derivation throws. No state is kept between calls.
 */
#include "transport/quic_packet.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <stdexcept>

namespace nq::transport {
namespace {

// The smallest stateless reset ngtcp2 writes: a header byte, 4 random bytes and the token.
constexpr std::size_t kMinStatelessReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + kStatelessResetTokenLength;

// Copies the ID's bytes, so the result does not depend on the argument's lifetime.
ngtcp2_cid to_ngtcp2(const ConnectionId& id) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, id.data(), id.size());
  return cid;
}

}  // namespace

std::optional<PacketRoute> decode_route(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  ngtcp2_version_cid ids{};
  const int rv = ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), ConnectionId::kOwnLength);
  // The version negotiation code is not a parse failure: the IDs and version are filled in, and
  // the caller needs them to answer with write_version_negotiation.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketRoute route;
  // The top bit tells the header forms apart: 0xc3 & 0x80 is 0x80, a long header, while 0x43 &
  // 0x80 is 0, a short one. The empty check above makes reading this byte valid.
  route.long_header = (datagram[0] & 0x80) != 0;
  // Version 0 is a version negotiation packet: routed to the client it answers.
  route.unsupported_version = rv == NGTCP2_ERR_VERSION_NEGOTIATION && ids.version != 0;
  route.version = ids.version;
  // IDs longer than 20 bytes only occur with versions we do not speak; they are never routed.
  if (ids.dcidlen > ConnectionId::kMaxLength || ids.scidlen > ConnectionId::kMaxLength) {
    if (!route.unsupported_version) return std::nullopt;
  }
  route.dcid = ConnectionId(std::span(ids.dcid, ids.dcidlen));
  // A short header carries no source ID, so the pointer is null and route.scid keeps its default.
  if (ids.scid != nullptr) route.scid = ConnectionId(std::span(ids.scid, ids.scidlen));
  return route;
}

std::optional<ClientInitial> accept_initial(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return std::nullopt;
  ClientInitial initial;
  initial.packet.version = hd.version;
  initial.packet.dcid = ConnectionId(std::span(hd.dcid.data, hd.dcid.datalen));
  initial.packet.scid = ConnectionId(std::span(hd.scid.data, hd.scid.datalen));
  // The view points into the datagram, not into the local header, so it remains valid after return
  // for as long as the datagram's buffer does.
  if (hd.token.len > 0) initial.token = std::span<const std::uint8_t>(hd.token.base, hd.token.len);
  return initial;
}

std::size_t write_version_negotiation(std::span<std::uint8_t> out, const PacketRoute& route) {
  static constexpr std::uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  // Fills the bits of the first byte that version negotiation leaves without meaning.
  random_bytes(std::span(&unused, 1));
  // The client's source ID becomes our destination and the other way round.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, route.scid.data(),
                                                              route.scid.size(), route.dcid.data(), route.dcid.size(),
                                                              kVersions, std::size(kVersions));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t write_stateless_reset(std::span<std::uint8_t> out, const StatelessResetToken& token, std::size_t length) {
  // The lower bound also keeps the subtraction below from wrapping around, as the lengths are
  // unsigned.
  if (length < kMinStatelessReset || length > out.size()) return 0;
  std::array<std::uint8_t, 64> unpredictable{};
  // What remains after the header byte and the token, at most 64 bytes. A length of 43 gives 43 -
  // 1 - 16 = 26 random bytes; 100 would give 83 and is capped at 64.
  const std::size_t random_length = std::min(unpredictable.size(), length - 1 - kStatelessResetTokenLength);
  random_bytes(std::span(unpredictable.data(), random_length));
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(out.data(), length, token.data(), unpredictable.data(), random_length);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t write_initial_close(std::span<std::uint8_t> out, const InitialPacket& initial, std::uint64_t error_code) {
  const ngtcp2_cid dcid = to_ngtcp2(initial.scid);
  const ngtcp2_cid scid = to_ngtcp2(initial.dcid);
  // The null pointer and 0 mean that no reason phrase is sent.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), initial.version, &dcid, &scid,
                                                              error_code, nullptr, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t write_retry(std::span<std::uint8_t> out, const InitialPacket& initial, const ConnectionId& retry_scid,
                        std::span<const std::uint8_t> token) {
  const ngtcp2_cid dcid = to_ngtcp2(initial.scid);
  const ngtcp2_cid scid = to_ngtcp2(retry_scid);
  // The client's first destination ID is not sent in the Retry but enters its integrity tag, by
  // which the client checks that the Retry answers its own Initial. The wrong ID here would make
  // the client discard the packet.
  const ngtcp2_cid odcid = to_ngtcp2(initial.dcid);
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &dcid, &scid, &odcid,
                                                   token.data(), token.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The same secret and ID give the same token, so a reset can be written for a connection of which
// nothing else is remembered. Changing the secret invalidates the tokens already handed out. A
// failure throws, so the zeroed array is never returned as a token.
StatelessResetToken stateless_reset_token(const ResetSecret& secret, const ConnectionId& id) {
  StatelessResetToken token{};
  const ngtcp2_cid cid = to_ngtcp2(id);
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(), &cid) != 0)
    throw std::runtime_error("cannot derive a stateless reset token");
  return token;
}

void random_bytes(std::span<std::uint8_t> out) {
  // Throws instead of leaving the buffer unfilled, so version negotiation and stateless resets can
  // throw as well as return 0.
  if (gnutls_rnd(GNUTLS_RND_NONCE, out.data(), out.size()) != 0) throw std::runtime_error("random source failed");
}

// Must stay among the versions listed in write_version_negotiation, or our own clients would be
// using one that the endpoint does not offer.
std::uint32_t client_version() noexcept { return NGTCP2_PROTO_VER_V1; }

}  // namespace nq::transport
