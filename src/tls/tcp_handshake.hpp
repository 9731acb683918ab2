// Drives a TransportMode::Tcp session over a connected stream socket (the TCP reference transport).
#pragma once

#include "tls/tls_session.hpp"

namespace nq::tls {

// Runs the handshake to its end on a blocking socket (the socket's timeouts bound it). Returns 0 or
// the GnuTLS error code. On failure the peer is told why with one fatal alert: the one the peer
// verification asked for, otherwise the one GnuTLS picks for the error.
int tcp_handshake(TlsSession& session, int fd) noexcept;

}  // namespace nq::tls
