/*
 * Derives the public key once, at construction, and signs through Nettle with the stored seed and
 * that public key.
 */
#include "identity/ed25519_key_pair.hpp"

#include <nettle/eddsa.h>

#include "identity/hex.hpp"

namespace nq {

// Nettle receives bare pointers without lengths for keys and signatures, so a size mismatch has to
// stop the build.
static_assert(ED25519_KEY_SIZE == Seed::kSize && ED25519_KEY_SIZE == kEd25519PublicKeySize);
static_assert(ED25519_SIGNATURE_SIZE == Ed25519KeyPair::kSignatureSize);

Ed25519KeyPair::Ed25519KeyPair(std::span<const std::uint8_t, Seed::kSize> seed) noexcept : seed_(seed) {
  // Reads seed_, not the argument: the member is already initialized here.
  ed25519_sha512_public_key(public_key_.data(), seed_.bytes().data());
}

void Ed25519KeyPair::sign(std::span<const std::uint8_t> message,
                          std::span<std::uint8_t, kSignatureSize> signature) const noexcept {
  ed25519_sha512_sign(public_key_.data(), seed_.bytes().data(), message.size(), message.data(), signature.data());
}

std::string Ed25519KeyPair::diagnostic() const {
  std::string out = "Ed25519KeyPair { public_key: ";
  append_hex(out, public_key_);
  out += " }";
  return out;
}

}  // namespace nq
