/*
 * Turns an error into text chosen by its kind, adding the stored detail or sizes where that kind
 * carries them.
 */
#include "error/error.hpp"

namespace nq {

std::string NorvaneQuicError::display() const {
  switch (kind_) {
    case Kind::InvalidKey:
      return "invalid Ed25519 seed or PKCS#8 DER key: " + detail_;
    case Kind::InvalidSpki:
      return "invalid RFC 8410 Ed25519 SPKI DER: " + detail_;
    case Kind::TlsConfig:
      return "TLS configuration error: " + detail_;
    case Kind::Io:
      return "QUIC I/O or endpoint error: " + detail_;
    case Kind::Connect:
      return "QUIC connect error: " + detail_;
    case Kind::Connection:
      return "QUIC connection error: " + detail_;
    // The factories leave the detail empty for this kind and the next, so the text stands alone.
    case Kind::MissingPeerIdentity:
      return "missing verified peer RPK identity";
    case Kind::DatagramsUnsupported:
      return "RFC 9221 datagrams are disabled or unsupported by peer";
    case Kind::DatagramTooLarge:
      return "RFC 9221 datagram payload (" + std::to_string(size_) + " bytes) exceeds max_datagram_size (" +
             std::to_string(max_) + " bytes)";
  }
  // Reached only if kind_ holds no listed value; with no default case, compilers can warn when a
  // new kind lacks its text.
  return {};
}

}  // namespace nq
