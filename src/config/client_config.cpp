#include "config/client_config.hpp"

namespace nq {

Result<std::unique_ptr<tls::TlsSession>> ClientConfig::new_session(std::string_view server_name,
                                                                   tls::TransportMode mode) const {
  tls::SessionSetup setup = context_.session_setup(tls::Role::Client, mode);
  setup.server_name = server_name;
  return tls::TlsSession::create(setup);
}

}  // namespace nq
