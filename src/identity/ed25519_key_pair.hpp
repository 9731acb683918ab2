// An Ed25519 key pair (RFC 8032) derived from a seed; the signing objects and the identity share one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "identity/ed25519_spki.hpp"
#include "identity/seed.hpp"

namespace nq {

class Ed25519KeyPair {
 public:
  static constexpr std::size_t kSignatureSize = 64;
  using PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;

  // Every 32-byte value is a valid RFC 8032 private key, so derivation cannot fail.
  explicit Ed25519KeyPair(std::span<const std::uint8_t, Seed::kSize> seed) noexcept;
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;

  const PublicKey& public_key() const noexcept { return public_key_; }
  void sign(std::span<const std::uint8_t> message, std::span<std::uint8_t, kSignatureSize> signature) const noexcept;
  // Shows the public key only.
  std::string diagnostic() const;

 private:
  Seed seed_;  // Nettle signs from the seed itself
  PublicKey public_key_{};
};

}  // namespace nq
