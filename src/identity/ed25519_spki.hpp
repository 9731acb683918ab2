// The 44-byte RFC 8410 SubjectPublicKeyInfo DER of an Ed25519 public key: a fixed 12-byte header
// followed by the 32 key bytes. In RFC 7250 raw-public-key form this is the whole credential.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nq {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SpkiHeaderSize = 12;
inline constexpr std::size_t kEd25519SpkiSize = kEd25519SpkiHeaderSize + kEd25519PublicKeySize;

// SEQUENCE(42) { SEQUENCE(5) { OID 1.3.101.112 }, BIT STRING(33, 0 unused bits) ... }
inline constexpr std::array<std::uint8_t, kEd25519SpkiHeaderSize> kEd25519SpkiHeader = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

using Ed25519SpkiDer = std::array<std::uint8_t, kEd25519SpkiSize>;

constexpr Ed25519SpkiDer ed25519_spki_der(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key) noexcept {
  Ed25519SpkiDer der{};
  std::copy(kEd25519SpkiHeader.begin(), kEd25519SpkiHeader.end(), der.begin());
  std::copy(public_key.begin(), public_key.end(), der.begin() + kEd25519SpkiHeaderSize);
  return der;
}

}  // namespace nq
