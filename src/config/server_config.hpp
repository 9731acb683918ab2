// The immutable configuration of inbound handshakes: this side's credential, the verifier that
// judges clients (client authentication is mandatory), the ALPN and the transport parameters.
#pragma once

#include <memory>
#include <string>

#include "config/quic_config.hpp"
#include "config/tls_context.hpp"
#include "error/error.hpp"
#include "tls/tls_session.hpp"

namespace nq {

class ServerConfig {
 public:
  struct Private {
    explicit Private() = default;
  };
  ServerConfig(Private, TlsContext context) : context_(std::move(context)) {}

  const TransportParams& transport_params() const noexcept { return *context_.transport; }
  const std::string& alpn() const noexcept { return context_.alpn; }
  const RpkVerifier& verifier() const noexcept { return *context_.verifier; }

  Result<std::unique_ptr<tls::TlsSession>> new_session(tls::TransportMode mode) const;

 private:
  TlsContext context_;
};

}  // namespace nq
