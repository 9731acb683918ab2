// The source of this side's credential: the same certified key for every handshake, whatever the
// peer asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "identity/signing_key.hpp"

namespace nq {

class StaticRpkResolver {
 public:
  explicit StaticRpkResolver(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}

  const std::shared_ptr<const CertifiedKey>& key() const noexcept { return key_; }
  // The one raw public key presented to peers: the 44-byte SubjectPublicKeyInfo.
  std::span<const std::uint8_t> spki_der() const noexcept;
  // The signer for ed25519, the only scheme this library offers; null if the key cannot sign it.
  std::shared_ptr<const Ed25519Signer> signer() const;
  bool only_raw_public_keys() const noexcept { return true; }
  std::string diagnostic() const;

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

}  // namespace nq
