// One TLS 1.3 handshake over GnuTLS with raw Ed25519 public keys, either carried by QUIC (ngtcp2's
// crypto helper moves the handshake bytes) or by GnuTLS's own record layer over a stream socket.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "tls/gnutls_handles.hpp"

namespace nq {
class RpkVerifier;
}

namespace nq::tls {

class Credentials;
class Priority;

enum class TransportMode {
  Quic,  // handshake carried in QUIC CRYPTO frames (RFC 9001)
  Tcp,   // GnuTLS record layer; the caller attaches a socket with gnutls_transport_set_int
};

enum class Role { Client, Server };

// RFC 7301 allows protocol names of up to 255 bytes, but GnuTLS 3.7 refuses names of 32 bytes or
// more (and will not let its ALPN extension be replaced).
inline constexpr std::size_t kMaxAlpnSize = 31;

// Whether `alpn` can be the one protocol offered and accepted. Error: TlsConfig.
Status check_alpn(std::string_view alpn);

// Everything a session is made of; the shared pieces are kept alive by the session.
struct SessionSetup {
  Role role = Role::Client;
  TransportMode mode = TransportMode::Quic;
  std::shared_ptr<const Credentials> credentials;
  std::shared_ptr<const Priority> priority;
  std::shared_ptr<const RpkVerifier> verifier;
  std::string_view alpn;
  std::string_view server_name;  // client only; empty or an IP literal: no SNI is sent
};

// Neither copyable nor movable: GnuTLS keeps a pointer to conn_ref (the session's user pointer,
// which ngtcp2's crypto helper reads) for the whole life of the session. Own it by unique_ptr.
// Not thread-safe, like the GnuTLS session itself: callers serialise all use of one session (the
// QUIC engine does so with the connection's lock).
class TlsSession {
 public:
  static Result<std::unique_ptr<TlsSession>> create(const SessionSetup& setup);

  struct Private {
    explicit Private() = default;
  };
  TlsSession(Private, const SessionSetup& setup);
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // The QUIC engine fills get_conn and user_data before the first handshake byte moves.
  ngtcp2_crypto_conn_ref* conn_ref() noexcept { return &anchor_.conn_ref; }
  gnutls_session_t native() const noexcept { return session_.get(); }
  Role role() const noexcept { return role_; }

  // The TLS alert this side's own checks want sent when they refused the peer (0: none): the
  // peer verification, and a hello without QUIC transport parameters. In QUIC mode every callback
  // failure reaches ngtcp2 as bad_certificate, so the engine closes with this alert instead when
  // it is set.
  std::uint8_t wanted_alert() const noexcept { return wanted_alert_; }

  // The raw entries the peer presented, once the verifier accepted them; empty before.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const { return peer_certificates_; }

 private:
  struct Access;  // the GnuTLS callbacks of this session

  // The user pointer GnuTLS hands back in callbacks points at conn_ref, the first member of this
  // standard-layout record, so the record (and through it the session) can be found from it.
  struct Anchor {
    ngtcp2_crypto_conn_ref conn_ref{};
    TlsSession* owner = nullptr;
  };

  Anchor anchor_;
  Role role_;
  TransportMode mode_;
  std::shared_ptr<const Credentials> credentials_;
  std::shared_ptr<const Priority> priority_;
  std::shared_ptr<const RpkVerifier> verifier_;
  std::uint8_t wanted_alert_ = 0;
  std::vector<std::vector<std::uint8_t>> peer_certificates_;
  // Last: destroyed first, while everything it refers to still exists.
  SessionHandle session_;
};

}  // namespace nq::tls
