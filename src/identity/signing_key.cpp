/*
 * Connects scheme selection to signing: the signing key hands out signers that share its key pair,
 * so a signer stays usable after the key is gone.
 */
#include "identity/signing_key.hpp"

#include <algorithm>

namespace nq {

std::vector<std::uint8_t> Ed25519Signer::sign(std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> signature(Ed25519KeyPair::kSignatureSize);
  // The fixed-size span requires exactly 64 elements, which the vector's constructor call
  // guarantees.
  key_pair_->sign(message, std::span<std::uint8_t, Ed25519KeyPair::kSignatureSize>(signature));
  return signature;
}

std::string Ed25519Signer::diagnostic() const {
  return "Ed25519Signer { key_pair: " + key_pair_->diagnostic() + " }";
}

std::shared_ptr<const Ed25519Signer> Ed25519SigningKey::choose_scheme(std::span<const std::uint16_t> offered) const {
  if (std::find(offered.begin(), offered.end(), kSignatureSchemeEd25519) == offered.end()) return nullptr;
  return std::make_shared<const Ed25519Signer>(key_pair_);
}

std::string Ed25519SigningKey::diagnostic() const {
  return "Ed25519SigningKey { key_pair: " + key_pair_->diagnostic() + " }";
}

}  // namespace nq
