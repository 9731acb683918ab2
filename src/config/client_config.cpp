/*
 * Opens client TLS sessions from one held context, and derives sibling configs that differ only in
 * how they verify the peer.
 */
#include "config/client_config.hpp"

namespace nq {

Result<std::unique_ptr<tls::TlsSession>> ClientConfig::new_session(std::string_view server_name,
                                                                   tls::TransportMode mode) const {
  tls::SessionSetup setup = context_.session_setup(tls::Role::Client, mode);
  setup.server_name = server_name;
  return tls::TlsSession::create(setup);
}

std::shared_ptr<const ClientConfig> ClientConfig::with_policy(TrustPolicy policy) const {
  // Works on a copy, so holders of this config keep their verifier; the other settings carry over.
  TlsContext context = context_;
  context.verifier = RpkVerifier::create(std::move(policy));
  return std::make_shared<const ClientConfig>(Private{}, std::move(context));
}

}  // namespace nq
