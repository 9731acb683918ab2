/*
 * Creates sessions in the server role from the stored context; a failure comes back in the Result.
 */
#include "config/server_config.hpp"

namespace nq {

Result<std::unique_ptr<tls::TlsSession>> ServerConfig::new_session(tls::TransportMode mode) const {
  return tls::TlsSession::create(context_.session_setup(tls::Role::Server, mode));
}

}  // namespace nq
