// The pieces a client and a server configuration are both made of.
#pragma once

#include <memory>
#include <string>

#include "config/quic_config.hpp"
#include "error/error.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/rpk_verifier.hpp"
#include "identity/static_rpk_resolver.hpp"
#include "identity/trust_policy.hpp"
#include "tls/credentials.hpp"
#include "tls/priority.hpp"
#include "tls/tls_session.hpp"

namespace nq {

struct TlsContext {
  std::shared_ptr<const RpkVerifier> verifier;
  std::shared_ptr<const StaticRpkResolver> resolver;
  std::shared_ptr<const tls::Credentials> credentials;
  std::shared_ptr<const tls::Priority> priority;
  std::string alpn;
  std::shared_ptr<const TransportParams> transport;

  // A fresh priority, verifier, resolver and credential for one configuration.
  static Result<TlsContext> build(const QuicConfig& config, std::shared_ptr<const RpkIdentity> identity,
                                  TrustPolicy policy);

  tls::SessionSetup session_setup(tls::Role role, tls::TransportMode mode) const;
};

}  // namespace nq
