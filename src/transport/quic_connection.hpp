// An established, authenticated connection: the transport connection and the peer's verified
// identity. Cheap to copy; copies share the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "error/error.hpp"
#include "identity/peer_id.hpp"
#include "transport/connection_core.hpp"
#include "transport/connection_error.hpp"
#include "transport/results.hpp"
#include "transport/stream_handles.hpp"

namespace nq::transport {

struct QuicConnection {
  std::shared_ptr<ConnectionCore> connection;
  PeerId peer_id;
  std::vector<std::uint8_t> peer_spki_der;  // the 44-byte SubjectPublicKeyInfo the peer presented

  // The peer's single raw public key becomes its PeerId. Errors: MissingPeerIdentity (no key),
  // InvalidSpki ("expected 1 raw public key, got N", or PeerId::from_spki_der's own).
  static Result<QuicConnection> from_transport(std::shared_ptr<ConnectionCore> connection);

  // Errors: DatagramsUnsupported (peer or this side), DatagramTooLarge, Connection (lost).
  Status send_datagram(std::vector<std::uint8_t> payload) const { return send_datagram_on(*connection, std::move(payload)); }
  static Status send_datagram_on(ConnectionCore& connection, std::vector<std::uint8_t> payload);
};

}  // namespace nq::transport
