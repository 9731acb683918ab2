/*
 * Turns a finished transport connection into an authenticated one and maps datagram results onto
 * the library's errors. The peer counts as identified only when it presented exactly one key and
 * that key parses.
 */
#include "transport/quic_connection.hpp"

#include <string>

namespace nq::transport {

Result<QuicConnection> QuicConnection::from_transport(std::shared_ptr<ConnectionCore> connection) {
  auto certificates = connection->peer_certificates();
  if (certificates.empty()) return NorvaneQuicError::missing_peer_identity();
  if (certificates.size() != 1)
    return NorvaneQuicError::invalid_spki("expected 1 raw public key, got " + std::to_string(certificates.size()));
  auto peer = PeerId::from_spki_der(certificates.front());
  if (!peer) return std::move(peer).error();
  // The identity was parsed from these bytes above, so they can be moved out only now.
  return QuicConnection{std::move(connection), peer.value(), std::move(certificates.front())};
}

Status QuicConnection::send_datagram_on(ConnectionCore& connection, std::vector<std::uint8_t> payload) {
  // Taken before the move below, because a moved-from vector no longer has a dependable size and
  // the TooLarge error reports it.
  const std::size_t size = payload.size();
  auto sent = connection.send_datagram(std::move(payload));
  switch (sent.kind) {
    case DatagramSendResult::Kind::Ok:
      return ok_status();
    case DatagramSendResult::Kind::Unsupported:
    case DatagramSendResult::Kind::Disabled:
      return NorvaneQuicError::datagrams_unsupported();
    case DatagramSendResult::Kind::TooLarge:
      return NorvaneQuicError::datagram_too_large(size, sent.max);
    case DatagramSendResult::Kind::Lost:
      return NorvaneQuicError::connection(sent.error ? sent.error->to_string() : "closed");
  }
  // Reached only if kind holds none of the listed values; the caller then still gets an error.
  return NorvaneQuicError::connection("closed");
}

}  // namespace nq::transport
