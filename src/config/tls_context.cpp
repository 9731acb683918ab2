/*
 * Builds the parts a configuration holds, stopping at the first that fails, and later hands the
 * ones a session needs to each new session by shared pointer.
 */
#include "config/tls_context.hpp"

namespace nq {

Result<TlsContext> TlsContext::build(const QuicConfig& config, std::shared_ptr<const RpkIdentity> identity,
                                     TrustPolicy policy) {
  // Checked first because the identity is dereferenced below for its key.
  if (!identity) return NorvaneQuicError::tls_config("no local identity");
  if (Status alpn = tls::check_alpn(config.alpn); !alpn.ok()) return std::move(alpn).error();
  TlsContext context;
  auto priority = tls::Priority::create();
  if (!priority.ok()) return std::move(priority).error();
  context.priority = std::move(priority).value();
  context.verifier = RpkVerifier::create(std::move(policy));
  // Kept in the context, since the credentials are made from a reference to it.
  context.resolver = std::make_shared<const StaticRpkResolver>(identity->certified_key());
  auto credentials = tls::Credentials::from_resolver(*context.resolver);
  if (!credentials.ok()) return std::move(credentials).error();
  context.credentials = std::move(credentials).value();
  context.alpn = config.alpn;
  auto transport = config.build_transport_config();
  if (!transport.ok()) return std::move(transport).error();
  context.transport = std::move(transport).value();
  return context;
}

tls::SessionSetup TlsContext::session_setup(tls::Role role, tls::TransportMode mode) const {
  // The context's pointers are shared and only its ALPN string is copied; the resolver and
  // transport parameters stay behind.
  tls::SessionSetup setup;
  setup.role = role;
  setup.mode = mode;
  setup.credentials = credentials;
  setup.priority = priority;
  setup.verifier = verifier;
  setup.alpn = alpn;
  return setup;
}

}  // namespace nq
