/*
 * Builds the local identity in one pass: seed, key pair, public key encoding, then peer id.
 * Generation only supplies a random seed and joins the same path, so both ways of creating an
 * identity give the same guarantees.
 */
#include "identity/rpk_identity.hpp"

#include <utility>

namespace nq {

RpkIdentity::RpkIdentity(Private, std::span<const std::uint8_t, Seed::kSize> seed,
                         std::shared_ptr<const Ed25519KeyPair> key_pair, const Ed25519SpkiDer& spki_der,
                         const PeerId& peer_id) noexcept
    : key_pair_(std::move(key_pair)), seed_(seed), peer_id_(peer_id), spki_der_(spki_der) {}

Result<std::shared_ptr<const RpkIdentity>> RpkIdentity::from_seed(std::span<const std::uint8_t, Seed::kSize> seed) {
  const Seed copy(seed);  // the caller's buffer is read once; this copy is wiped on every path
  auto key_pair = std::make_shared<const Ed25519KeyPair>(copy.bytes());
  const Ed25519SpkiDer spki_der = ed25519_spki_der(key_pair->public_key());
  // The local id goes through the same function that is applied to peers' credentials, so both
  // sides compute the same value for this key.
  auto peer_id = PeerId::from_spki_der(spki_der);
  if (!peer_id) return std::move(peer_id).error();
  return std::make_shared<const RpkIdentity>(Private{}, copy.bytes(), std::move(key_pair), spki_der, *peer_id);
}

Result<std::shared_ptr<const RpkIdentity>> RpkIdentity::generate() {
  Seed seed;
  // A failed fill must stop here, or an identity would be built from a wiped seed.
  if (!seed.fill_from_os_random()) return NorvaneQuicError::invalid_key("OS CSPRNG fill failed");
  return from_seed(seed.bytes());
}

std::shared_ptr<const CertifiedKey> RpkIdentity::certified_key() const {
  // The encoding is copied into the chain while the key pair is only shared, so the credential can
  // outlive this identity.
  return std::make_shared<const CertifiedKey>(CertifiedKey{
      .chain = {std::vector<std::uint8_t>(spki_der_.begin(), spki_der_.end())},
      .key = std::make_shared<const Ed25519SigningKey>(key_pair_),
  });
}

}  // namespace nq
