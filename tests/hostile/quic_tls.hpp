// The TLS side of a hostile QUIC peer: a GnuTLS session wired to ngtcp2 like ngtcp2's own GnuTLS
// helper does it, except that the quic_transport_parameters extension is this file's own, so a
// test decides what goes out in it (as encoded, changed, or nothing at all).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <memory>
#include <string>

#include "config/tls_context.hpp"
#include "hostile/wire.hpp"
#include "identity/rpk_identity.hpp"
#include "tls/gnutls_handles.hpp"

namespace hostile {

// `encoded` holds what ngtcp2 encoded for this side; the hook may change it, or clear `send` to
// leave the extension out of the hello (client) or EncryptedExtensions (server).
using ParamsHook = std::function<void(Bytes& encoded, bool& send)>;

// The credential, ALPN and TLS priority a hostile peer uses. X25519 alone keeps its handshakes cheap.
struct TlsIdentity {
  static std::shared_ptr<const TlsIdentity> create(std::shared_ptr<const nq::RpkIdentity> identity,
                                                   std::string alpn = "norvane-quic-v1");
  nq::TlsContext context;
  nq::tls::PriorityHandle priority;
};

struct TlsSetup {
  bool server = false;
  std::shared_ptr<const TlsIdentity> identity;
  ParamsHook params;  // empty: sent as encoded
};

// Not movable: GnuTLS keeps a pointer into it. Throws std::runtime_error when set-up fails.
class QuicTls {
 public:
  explicit QuicTls(const TlsSetup& setup);
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;
  ~QuicTls();

  gnutls_session_t native() const noexcept { return session_; }
  // Must be called before the first handshake byte moves.
  void attach(ngtcp2_conn* conn) noexcept { conn_ = conn; }

 private:
  struct Glue;

  // GnuTLS's user pointer points at `ref`, which ngtcp2's crypto helper reads; the record leads
  // back to this object.
  struct Anchor {
    ngtcp2_crypto_conn_ref ref{};
    QuicTls* owner = nullptr;
  };
  Anchor anchor_;
  ngtcp2_conn* conn_ = nullptr;
  std::shared_ptr<const TlsIdentity> identity_;
  ParamsHook params_;
  gnutls_session_t session_ = nullptr;
};

}  // namespace hostile
