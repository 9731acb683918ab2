/*
 * Serves views and signers from one fixed credential, and tolerates a null or empty one.
 */
#include "identity/static_rpk_resolver.hpp"

#include <array>

namespace nq {

// The view points into the certified key, so it is valid only while that key is alive.
std::span<const std::uint8_t> StaticRpkResolver::spki_der() const noexcept {
  if (!key_ || key_->chain.empty()) return {};
  return key_->chain.front();
}

std::shared_ptr<const Ed25519Signer> StaticRpkResolver::signer() const {
  if (!key_ || !key_->key) return nullptr;
  // Our own one-entry offer reuses the selection made for peers.
  constexpr std::array<std::uint16_t, 1> offered{kSignatureSchemeEd25519};
  return key_->key->choose_scheme(offered);
}

std::string StaticRpkResolver::diagnostic() const {
  return "StaticRpkResolver { key: " + (key_ && key_->key ? key_->key->diagnostic() : std::string("none")) + " }";
}

}  // namespace nq
