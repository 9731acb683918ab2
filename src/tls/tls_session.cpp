#include "tls/tls_session.hpp"

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "identity/rpk_verifier.hpp"
#include "tls/credentials.hpp"
#include "tls/priority.hpp"

namespace nq::tls {
namespace {

// TLS alert descriptions (RFC 8446 section 6).
constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::uint8_t kAlertUnsupportedCertificate = 43;
constexpr std::uint8_t kAlertAccessDenied = 49;
constexpr std::uint8_t kAlertInternalError = 80;
constexpr std::uint8_t kAlertMissingExtension = 109;

NorvaneQuicError gnutls_failure(const char* what, int rc) {
  return NorvaneQuicError::tls_config(std::string(what) + ": " + gnutls_strerror(rc));
}

// Secrets are never written anywhere; this also keeps GnuTLS from honouring SSLKEYLOGFILE.
int discard_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) noexcept { return 0; }

// An IP address is never sent as SNI (RFC 6066 allows host names only).
bool is_ip_literal(const std::string& name) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

struct TlsSession::Access {
  static TlsSession* from(gnutls_session_t session) noexcept {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr) return nullptr;
    static_assert(std::is_standard_layout_v<Anchor> && offsetof(Anchor, conn_ref) == 0);
    return reinterpret_cast<Anchor*>(ref)->owner;
  }

  static int refuse(TlsSession& self, std::uint8_t alert) noexcept {
    self.wanted_alert_ = alert;
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }

  // Runs once GnuTLS has checked the peer's CertificateVerify against the presented key.
  static int verify_peer(gnutls_session_t session) noexcept {
    TlsSession* self = from(session);
    if (self == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
    try {
      // GnuTLS lets an X.509 certificate through even when only raw keys were negotiable.
      if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
        return refuse(*self, kAlertUnsupportedCertificate);
      unsigned int count = 0;
      const gnutls_datum_t* entries = gnutls_certificate_get_peers(session, &count);
      std::vector<std::vector<std::uint8_t>> chain;
      chain.reserve(count);
      for (unsigned int i = 0; i < count; ++i) chain.emplace_back(entries[i].data, entries[i].data + entries[i].size);
      switch (self->verifier_->verify_credential(chain)) {
        case RpkVerifier::Verdict::Accept:
          self->peer_certificates_ = std::move(chain);
          return 0;
        case RpkVerifier::Verdict::BadEncoding:
          return refuse(*self, kAlertBadCertificate);
        case RpkVerifier::Verdict::AccessDenied:
          return refuse(*self, kAlertAccessDenied);
      }
      return refuse(*self, kAlertInternalError);
    } catch (...) {
      return refuse(*self, kAlertInternalError);
    }
  }

  // GnuTLS keeps one handshake hook per session; this one sees every message both ways.
  static int on_handshake_message(gnutls_session_t session, unsigned int type, unsigned int when,
                                  unsigned int incoming, const gnutls_datum_t* message) noexcept {
    if (!incoming) return 0;
    TlsSession* self = from(session);
    if (self == nullptr) return GNUTLS_E_INTERNAL_ERROR;
    const bool server = self->role_ == Role::Server;
    // ngtcp2 learns the peer's transport parameters only from this extension, and writes nothing
    // sound without them (its Debian build asserts): refuse a hello that lacks it before anything
    // is written. The server's parameters come in EncryptedExtensions.
    if (self->mode_ == TransportMode::Quic && when == GNUTLS_HOOK_POST &&
        type == (server ? GNUTLS_HANDSHAKE_CLIENT_HELLO : GNUTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS) &&
        !carries_transport_parameters(*message, server)) {
      self->wanted_alert_ = kAlertMissingExtension;
      return GNUTLS_E_MISSING_EXTENSION;
    }
    // GNUTLS_ALPN_MANDATORY refuses a mismatch but not a peer that sends no ALPN at all. The server
    // checks once the ClientHello is read; the client before reading the server's Certificate
    // (GnuTLS records the server's choice only after the EncryptedExtensions hook has run, and a
    // Certificate always follows in a handshake without resumption).
    const bool alpn_point = server ? (type == GNUTLS_HANDSHAKE_CLIENT_HELLO && when == GNUTLS_HOOK_POST)
                                   : (type == GNUTLS_HANDSHAKE_CERTIFICATE_PKT && when == GNUTLS_HOOK_PRE);
    if (!alpn_point) return 0;
    gnutls_datum_t selected{};
    return gnutls_alpn_get_selected_protocol(session, &selected) < 0 ? GNUTLS_E_NO_APPLICATION_PROTOCOL : 0;
  }

  // Whether a ClientHello (server) or an EncryptedExtensions body (client) lists QUIC transport
  // parameters under the RFC 9001 code point: ngtcp2's GnuTLS helper reads no other, whatever the
  // QUIC version (parameters under the drafts' code point reach nothing).
  static bool carries_transport_parameters(const gnutls_datum_t& message, bool client_hello) noexcept {
    bool found = false;
    const int rc = gnutls_ext_raw_parse(
        &found,
        [](void* ctx, unsigned int type, const unsigned char*, unsigned int) -> int {
          if (type == NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1) *static_cast<bool*>(ctx) = true;
          return 0;
        },
        &message, client_hello ? GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO : 0);
    return rc >= 0 && found;
  }
};

Status check_alpn(std::string_view alpn) {
  if (alpn.empty() || alpn.size() > 255)
    return NorvaneQuicError::tls_config("ALPN protocol must be 1 to 255 bytes, got " + std::to_string(alpn.size()));
  if (alpn.size() > kMaxAlpnSize)
    return NorvaneQuicError::tls_config("ALPN protocol of " + std::to_string(alpn.size()) +
                                        " bytes is longer than the TLS stack's limit of " +
                                        std::to_string(kMaxAlpnSize));
  return ok_status();
}

TlsSession::TlsSession(Private, const SessionSetup& setup)
    : role_(setup.role),
      mode_(setup.mode),
      credentials_(setup.credentials),
      priority_(setup.priority),
      verifier_(setup.verifier) {
  anchor_.owner = this;
}

TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::create(const SessionSetup& setup) {
  if (!setup.credentials || !setup.priority || !setup.verifier)
    return NorvaneQuicError::tls_config("incomplete TLS session setup");
  if (Status alpn = check_alpn(setup.alpn); !alpn.ok()) return std::move(alpn).error();
  const bool client = setup.role == Role::Client;
  auto self = std::make_unique<TlsSession>(Private{}, setup);

  // Tickets are neither sent nor used and early data is never enabled: every handshake is full.
  unsigned int flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  flags |= client ? GNUTLS_CLIENT : (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
  if (setup.mode == TransportMode::Tcp) flags |= GNUTLS_NO_SIGNAL;
  gnutls_session_t raw = nullptr;
  int rc = gnutls_init(&raw, flags);
  if (rc < 0) return gnutls_failure("creating the TLS session", rc);
  self->session_.reset(raw);
  gnutls_session_t s = self->session_.get();

  if (setup.mode == TransportMode::Quic) {
    rc = client ? ngtcp2_crypto_gnutls_configure_client_session(s) : ngtcp2_crypto_gnutls_configure_server_session(s);
    if (rc != 0) return NorvaneQuicError::tls_config("ngtcp2 could not prepare the TLS session for QUIC");
  }
  gnutls_session_set_ptr(s, &self->anchor_.conn_ref);
  gnutls_session_set_keylog_function(s, discard_key_log);

  rc = gnutls_priority_set(s, setup.priority->native());
  if (rc < 0) return gnutls_failure("setting the TLS priority", rc);
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, setup.credentials->native());
  if (rc < 0) return gnutls_failure("setting the TLS credentials", rc);
  if (!client) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, &Access::verify_peer);

  const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(setup.alpn.data())),
                                static_cast<unsigned int>(setup.alpn.size())};
  rc = gnutls_alpn_set_protocols(s, &protocol, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return gnutls_failure("setting the ALPN protocol", rc);
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, &Access::on_handshake_message);

  if (client && !setup.server_name.empty()) {
    const std::string name(setup.server_name);
    if (!is_ip_literal(name)) {
      rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size());
      if (rc < 0) return NorvaneQuicError::connect("invalid server name '" + name + "': " + gnutls_strerror(rc));
    }
  }
  return self;
}

}  // namespace nq::tls
