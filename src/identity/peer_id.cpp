/*
 * Names a peer by hashing its whole public key encoding, header included, after checking that
 * encoding's shape. The same key therefore gives the same id on either side of a connection.
 */
#include "identity/peer_id.hpp"

#include <nettle/sha2.h>

#include <algorithm>

#include "identity/ed25519_spki.hpp"
#include "identity/hex.hpp"

namespace nq {

PeerId::PeerId(std::span<const std::uint8_t, kSize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Result<PeerId> PeerId::from_spki_der(std::span<const std::uint8_t> der) {
  // The length comes first because the header comparison below reads 12 bytes from `der` without
  // checking its size.
  if (der.size() != kEd25519SpkiSize) {
    return NorvaneQuicError::invalid_spki("expected " + std::to_string(kEd25519SpkiSize) + " bytes, got " +
                                          std::to_string(der.size()));
  }
  if (!std::equal(kEd25519SpkiHeader.begin(), kEd25519SpkiHeader.end(), der.begin())) {
    return NorvaneQuicError::invalid_spki("SPKI header does not match RFC 8410 Ed25519 prefix");
  }
  // The digest fills the id exactly, with no truncation or padding.
  static_assert(SHA256_DIGEST_SIZE == kSize);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, der.size(), der.data());
  Bytes digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return PeerId(digest);
}

std::string PeerId::to_hex() const { return nq::to_hex(bytes_); }

std::string PeerId::diagnostic() const {
  std::string out = "PeerId(";
  append_hex(out, std::span(bytes_).first<8>());
  out += ')';
  return out;
}

}  // namespace nq
