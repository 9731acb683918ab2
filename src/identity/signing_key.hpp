// What the TLS layer signs with: the certified key (the raw-public-key credential and its signing
// key), the signing key that picks a signature scheme, and the signer that makes signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "identity/ed25519_key_pair.hpp"

namespace nq {

// TLS SignatureScheme code point of ed25519, the only scheme this library signs or accepts.
inline constexpr std::uint16_t kSignatureSchemeEd25519 = 0x0807;

enum class SignatureAlgorithm { Ed25519 };

class Ed25519Signer {
 public:
  explicit Ed25519Signer(std::shared_ptr<const Ed25519KeyPair> key_pair) noexcept : key_pair_(std::move(key_pair)) {}

  // The 64-byte RFC 8032 signature of the whole message (pure EdDSA, no prehash).
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;
  std::uint16_t scheme() const noexcept { return kSignatureSchemeEd25519; }
  std::string diagnostic() const;

 private:
  std::shared_ptr<const Ed25519KeyPair> key_pair_;
};

class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(std::shared_ptr<const Ed25519KeyPair> key_pair) noexcept
      : key_pair_(std::move(key_pair)) {}

  // A signer when the peer offers ed25519 anywhere in its list, otherwise null (the handshake then
  // fails: no other scheme is ever chosen).
  std::shared_ptr<const Ed25519Signer> choose_scheme(std::span<const std::uint16_t> offered) const;
  // None: the credential's SubjectPublicKeyInfo is the only published form of the key, so there is
  // nothing to cross-check it against.
  std::optional<std::span<const std::uint8_t>> public_key() const noexcept { return std::nullopt; }
  SignatureAlgorithm algorithm() const noexcept { return SignatureAlgorithm::Ed25519; }
  std::string diagnostic() const;

 private:
  std::shared_ptr<const Ed25519KeyPair> key_pair_;
};

// The local credential: a chain of exactly one entry, the 44-byte SubjectPublicKeyInfo (RFC 7250),
// and the key that signs for it. No OCSP response.
struct CertifiedKey {
  std::vector<std::vector<std::uint8_t>> chain;
  std::shared_ptr<const Ed25519SigningKey> key;
};

}  // namespace nq
