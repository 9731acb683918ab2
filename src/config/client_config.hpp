// The immutable configuration of outbound handshakes: this side's credential, the verifier that
// judges servers, the ALPN and the transport parameters. Shared by every connection that uses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/quic_config.hpp"
#include "config/tls_context.hpp"
#include "error/error.hpp"
#include "tls/tls_session.hpp"

namespace nq {

class ClientConfig {
 public:
  struct Private {
    explicit Private() = default;
  };
  ClientConfig(Private, TlsContext context) : context_(std::move(context)) {}

  const TransportParams& transport_params() const noexcept { return *context_.transport; }
  const std::string& alpn() const noexcept { return context_.alpn; }
  const RpkVerifier& verifier() const noexcept { return *context_.verifier; }

  // A client session offering this side's key and the one ALPN. The server name goes out as SNI
  // unless it is empty or an IP literal; peers are judged by key only, never by name.
  Result<std::unique_ptr<tls::TlsSession>> new_session(std::string_view server_name, tls::TransportMode mode) const;

  // The same configuration judging servers by another policy (a pin for one connection). The
  // credential, priority and transport parameters are shared, not rebuilt: a connection then
  // costs only its verifier.
  std::shared_ptr<const ClientConfig> with_policy(TrustPolicy policy) const;

 private:
  TlsContext context_;
};

}  // namespace nq
