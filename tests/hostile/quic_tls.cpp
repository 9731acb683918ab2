/*
 * Connects a GnuTLS session to ngtcp2 through static callbacks. The constructor registers them and
 * makes the session's user pointer lead back to the object; once attach() has supplied the
 * connection, GnuTLS hands the callbacks secrets, outgoing handshake bytes, alerts and transport
 * parameters, and they pass these on to that connection. Outgoing transport parameters go through
 * the caller's hook first. Credentials and priority come from a TlsIdentity, which several
 * sessions can share.
 */
#include "hostile/quic_tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <stdexcept>

#include "tls/credentials.hpp"

namespace hostile {

struct QuicTls::Glue {
  static QuicTls& of(gnutls_session_t session) {
    // The cast below holds only while `ref` is the first member of a standard-layout Anchor,
    // because then both share one address; moving the field stops the build here.
    static_assert(std::is_standard_layout_v<Anchor> && offsetof(Anchor, ref) == 0);
    return *reinterpret_cast<Anchor*>(gnutls_session_get_ptr(session))->owner;
  }
  static ngtcp2_crypto_level level(gnutls_record_encryption_level_t level) {
    return ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level);
  }

  static int secret(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx,
                    const void* tx, size_t length) {
    ngtcp2_conn* conn = of(session).conn_;
    const ngtcp2_crypto_level lvl = level(gtls_level);
    // GnuTLS passes null for a direction that gets no secret in this call, so each direction is
    // installed on its own. The three null arguments decline copies of the derived key, IV and
    // header protection key.
    if (rx != nullptr && ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, lvl,
                                                                 static_cast<const std::uint8_t*>(rx), length) != 0)
      return -1;
    if (tx != nullptr && ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, lvl,
                                                                 static_cast<const std::uint8_t*>(tx), length) != 0)
      return -1;
    return 0;
  }

  static int read(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level,
                  gnutls_handshake_description_t type, const void* data, size_t length) {
    // QUIC's handshake has no ChangeCipherSpec, so it is dropped with success instead of entering
    // the CRYPTO stream.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    return ngtcp2_conn_submit_crypto_data(of(session).conn_, level(gtls_level), static_cast<const std::uint8_t*>(data),
                                          length) == 0
               ? 0
               : -1;
  }

  static int alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t description) {
    // Kept in the connection so that a later CONNECTION_CLOSE can carry it as a crypto error:
    // alert 40 (0x28) becomes 0x128.
    ngtcp2_conn_set_tls_alert(of(session).conn_, static_cast<std::uint8_t>(description));
    return 0;
  }

  static int receive_params(gnutls_session_t session, const unsigned char* data, size_t length) {
    ngtcp2_conn* conn = of(session).conn_;
    const int rv = ngtcp2_conn_decode_remote_transport_params(conn, data, length);
    if (rv == 0) return 0;
    // ngtcp2 keeps its own error for the close, while the GnuTLS code returned next aborts the
    // handshake.
    ngtcp2_conn_set_tls_error(conn, rv);
    return GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
  }

  static int send_params(gnutls_session_t session, gnutls_buffer_t out) {
    QuicTls& self = of(session);
    std::array<std::uint8_t, 512> buffer{};
    // Parameters that need more than 512 bytes make this negative, and the handshake fails before
    // the hook runs. The hook may still grow them past 512, since it works on a separate copy.
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(self.conn_, buffer.data(), buffer.size());
    if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
    Bytes encoded(buffer.begin(), buffer.begin() + n);
    bool send = true;
    if (self.params_) self.params_(encoded, send);
    // Tested before the empty case, so clearing `send` wins whatever the hook left in `encoded`.
    if (!send) return 0;  // nothing appended: the extension is left out
    if (encoded.empty()) return GNUTLS_E_INT_RET_0;  // an extension of length zero
    return gnutls_buffer_append_data(out, encoded.data(), encoded.size()) < 0 ? GNUTLS_E_MEMORY_ERROR
                                                                                : static_cast<int>(encoded.size());
  }

  // conn_ is read at each call, so the constructor can register this before attach() has set the
  // connection.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return reinterpret_cast<Anchor*>(ref)->owner->conn_; }
};

std::shared_ptr<const TlsIdentity> TlsIdentity::create(std::shared_ptr<const nq::RpkIdentity> identity,
                                                        std::string alpn) {
  nq::QuicConfig config;
  config.alpn = std::move(alpn);
  auto context = nq::TlsContext::build(config, identity ? std::move(identity) : nq::RpkIdentity::generate().value(),
                                       nq::TrustPolicy::allow_any_rpk());
  if (!context.ok()) throw std::runtime_error(context.error().display());
  auto made = std::make_shared<TlsIdentity>();
  made->context = std::move(context).value();
  // The string starts from NONE, so only what it lists can be negotiated. Switching compatibility
  // mode off keeps the legacy session ID empty and ChangeCipherSpec out, as QUIC requires.
  gnutls_priority_t priority = nullptr;
  if (gnutls_priority_init(&priority,
                           "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+GROUP-X25519:+SIGN-EDDSA-ED25519:"
                           "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE",
                           nullptr) < 0)
    throw std::runtime_error("bad TLS priority");
  made->priority.reset(priority);
  return made;
}

QuicTls::QuicTls(const TlsSetup& setup) : identity_(setup.identity), params_(setup.params) {

  // QUIC marks the end of 0-RTT by packet type, so TLS must not send EndOfEarlyData.
  unsigned int flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  flags |= setup.server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
  if (gnutls_init(&session_, flags) < 0) throw std::runtime_error("gnutls_init failed");
  anchor_.owner = this;
  anchor_.ref.get_conn = &Glue::get_conn;
  gnutls_session_set_ptr(session_, &anchor_.ref);
  gnutls_handshake_set_secret_function(session_, &Glue::secret);
  gnutls_handshake_set_read_function(session_, &Glue::read);
  gnutls_alert_set_read_function(session_, &Glue::alert);
  // The flags allow the extension in ClientHello and EncryptedExtensions, the two messages in
  // which QUIC carries it.
  const int ext = gnutls_session_ext_register(
      session_, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1, GNUTLS_EXT_TLS,
      &Glue::receive_params, &Glue::send_params, nullptr, nullptr, nullptr,
      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (ext < 0 || gnutls_priority_set(session_, identity_->priority.get()) < 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, identity_->context.credentials->native()) < 0)
    throw std::runtime_error("cannot set up the hostile TLS session");
  const std::string& alpn = identity_->context.alpn;
  const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                static_cast<unsigned int>(alpn.size())};
  gnutls_alpn_set_protocols(session_, &protocol, 1, 0);
}

QuicTls::~QuicTls() {
  // Runs before the members are destroyed, so the credentials owned through identity_, which
  // GnuTLS holds by pointer, outlive the session.
  if (session_ != nullptr) gnutls_deinit(session_);
}

}  // namespace hostile
