/*
 * Judges a peer's credential in a fixed order: entry count, encoding, then trust policy. The
 * policy is asked only about an id computed here from the presented bytes.
 */
#include "identity/rpk_verifier.hpp"

#include <gnutls/gnutls.h>

#include <array>

#include "identity/peer_id.hpp"
#include "identity/signing_key.hpp"

namespace nq {
namespace {

// Has static storage because supported_schemes returns a view of it.
constexpr std::array<std::uint16_t, 1> kSchemes{kSignatureSchemeEd25519};

}  // namespace

std::shared_ptr<const RpkVerifier> RpkVerifier::create(TrustPolicy policy) {
  return std::make_shared<const RpkVerifier>(Private{}, std::move(policy));
}

RpkVerifier::Verdict RpkVerifier::verify_credential(const std::vector<std::vector<std::uint8_t>>& chain) const {
  // Exactly one raw key: anything chained to it would be unverified baggage.
  if (chain.size() != 1) return Verdict::AccessDenied;
  const Result<PeerId> peer = PeerId::from_spki_der(chain.front());
  // A wrong length or header is reported apart from a well-formed key that the policy refuses.
  if (!peer.ok()) return Verdict::BadEncoding;
  return policy_.is_allowed(peer.value()) ? Verdict::Accept : Verdict::AccessDenied;
}

std::span<const std::uint16_t> RpkVerifier::supported_schemes() const noexcept { return kSchemes; }

std::string RpkVerifier::diagnostic() const {
  // With a null argument GnuTLS returns the version of the library in use.
  return "RpkVerifier { policy: " + policy_.diagnostic() + ", provider: GnuTLS " + gnutls_check_version(nullptr) + " }";
}

}  // namespace nq
