// Decides whether a peer's raw-public-key credential is admitted, in both handshake roles: the
// client judging the server and the server judging the client follow the same rules.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "identity/trust_policy.hpp"

namespace nq {

class RpkVerifier {
 public:
  enum class Verdict {
    Accept,
    BadEncoding,   // the entry is not a 44-byte RFC 8410 Ed25519 SubjectPublicKeyInfo
    AccessDenied,  // more than one entry, none at all, or the policy does not admit the peer
  };

  struct Private {
    explicit Private() = default;
  };
  RpkVerifier(Private, TrustPolicy policy) : policy_(std::move(policy)) {}

  static std::shared_ptr<const RpkVerifier> create(TrustPolicy policy);

  // The entries the peer presented, end-entity first. The signature over the handshake has already
  // been checked by GnuTLS with the first entry's key before this is asked.
  Verdict verify_credential(const std::vector<std::vector<std::uint8_t>>& chain) const;

  // Exactly ed25519 (0x0807).
  std::span<const std::uint16_t> supported_schemes() const noexcept;
  // Always true: RFC 7250 RawPublicKey in both directions, X.509 never.
  bool requires_raw_public_keys() const noexcept { return true; }
  std::string diagnostic() const;
  const TrustPolicy& policy() const noexcept { return policy_; }

 private:
  TrustPolicy policy_;
};

}  // namespace nq
