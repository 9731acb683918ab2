/*
 * Retries the handshake through non-fatal GnuTLS results and reports a fatal one to the peer.
 */
#include "tls/tcp_handshake.hpp"

namespace nq::tls {

int tcp_handshake(TlsSession& session, int fd) noexcept {
  gnutls_session_t s = session.native();
  gnutls_transport_set_int(s, fd);
  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  // No alert answers a peer that sent a fatal alert itself or already closed the connection.
  if (rc < 0 && rc != GNUTLS_E_FATAL_ALERT_RECEIVED && rc != GNUTLS_E_PREMATURE_TERMINATION) {
    if (const std::uint8_t alert = session.wanted_alert(); alert != 0)
      gnutls_alert_send(s, GNUTLS_AL_FATAL, static_cast<gnutls_alert_description_t>(alert));
    else
      gnutls_alert_send_appropriate(s, rc);
  }
  return rc;
}

}  // namespace nq::tls
