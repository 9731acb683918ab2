// The local identity: an Ed25519 key pair from a 32-byte seed, presented in TLS as a raw public key.
// Created once, never changed, shared by the endpoint and the TLS configurations built for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "error/error.hpp"
#include "identity/ed25519_key_pair.hpp"
#include "identity/ed25519_spki.hpp"
#include "identity/peer_id.hpp"
#include "identity/seed.hpp"
#include "identity/signing_key.hpp"

namespace nq {

class RpkIdentity {
 public:
  // The seed is taken as the RFC 8032 private key as it is. Error: InvalidKey.
  static Result<std::shared_ptr<const RpkIdentity>> from_seed(std::span<const std::uint8_t, Seed::kSize> seed);
  // A fresh seed from the operating system's random source. Error: InvalidKey.
  static Result<std::shared_ptr<const RpkIdentity>> generate();

  struct Private {
    explicit Private() = default;
  };
  RpkIdentity(Private, std::span<const std::uint8_t, Seed::kSize> seed, std::shared_ptr<const Ed25519KeyPair> key_pair,
              const Ed25519SpkiDer& spki_der, const PeerId& peer_id) noexcept;
  RpkIdentity(const RpkIdentity&) = delete;
  RpkIdentity& operator=(const RpkIdentity&) = delete;

  std::span<const std::uint8_t, Seed::kSize> seed() const noexcept { return seed_.bytes(); }
  const std::shared_ptr<const Ed25519KeyPair>& key_pair() const noexcept { return key_pair_; }
  const Ed25519KeyPair::PublicKey& public_key() const noexcept { return key_pair_->public_key(); }
  const PeerId& peer_id() const noexcept { return peer_id_; }
  const Ed25519SpkiDer& spki_der() const noexcept { return spki_der_; }

  // A new credential object on each call over the shared key pair.
  std::shared_ptr<const CertifiedKey> certified_key() const;

 private:
  // Declared before seed_, so destruction wipes the seed before this share of the key pair goes.
  std::shared_ptr<const Ed25519KeyPair> key_pair_;
  Seed seed_;
  PeerId peer_id_;
  Ed25519SpkiDer spki_der_;
};

}  // namespace nq
