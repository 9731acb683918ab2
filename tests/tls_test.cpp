// The TLS layer and its configuration, checked with real TLS 1.3 handshakes over loopback TCP: our
// sessions (the same credentials, priority, verifier and ALPN code as over QUIC, in TCP mode) against
// each other and against hand-built GnuTLS peers that misbehave in one precise way each.
#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/client_config.hpp"
#include "config/quic_config.hpp"
#include "config/server_config.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/rpk_verifier.hpp"
#include "identity/static_rpk_resolver.hpp"
#include "identity/trust_policy.hpp"
#include "tls/credentials.hpp"
#include "tls/priority.hpp"
#include "tls/tcp_handshake.hpp"
#include "tls/tls_session.hpp"

// POSIX leaves it to the program to declare this variable. IgnoresSslKeyLogFile copies it to build
// the environment of its child process.
extern char** environ;

namespace nq {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Chain = std::vector<Bytes>;

// This has to match the default ALPN of QuicConfig, because several tests pair a default
// configuration with a peer that uses this constant.
constexpr std::string_view kAlpn = "norvane-quic-v1";
// Alert codes are single bytes from 0 up, and 0 is itself a TLS alert, so only a value outside
// that range can mean that none arrived.
constexpr int kNoAlert = -1;

// TLS alerts (RFC 8446 section 6) the tests expect.
constexpr int kHandshakeFailure = 40;
constexpr int kBadCertificate = 42;
constexpr int kUnsupportedCertificate = 43;
constexpr int kAccessDenied = 49;
constexpr int kDecryptError = 51;
constexpr int kCertificateRequired = 116;
constexpr int kNoApplicationProtocol = 120;

// Helpers that return a value cannot use gtest's ASSERT macros, so they throw instead. gtest
// reports an exception that leaves a test body as a failure of that test.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// GnuTLS reports errors as negative codes, so zero and positive results both pass.
void check_gnutls(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Unwraps a Result or throws its display text. The value is moved out of the local parameter, so
// move-only types such as unique_ptr work too.
template <class T>
T take(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().display());
  return std::move(result).value();
}

// All 32 seed bytes get the same value. Ed25519 derives its key from the seed alone, so the same
// fill gives the same identity in every run, and different fills give different ones.
std::shared_ptr<const RpkIdentity> identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return take(RpkIdentity::from_seed(seed));
}

Bytes spki_of(const std::shared_ptr<const RpkIdentity>& id) {
  return Bytes(id->spki_der().begin(), id->spki_der().end());
}

// ---- sockets ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping passes the descriptor held so far to the source, whose destructor closes it. Nothing
  // is closed here, and assigning an object to itself does no harm.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  // A value of -1 marks an object that owns nothing, either from the start or after being moved
  // from.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected pair over 127.0.0.1; every blocking call on it gives up after 10 s.
std::pair<Fd, Fd> loopback_tcp_pair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(listener.get() >= 0, "socket");
  // The port stays 0, so the kernel picks a free one. Tests running in parallel therefore never
  // compete for a fixed port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener.get(), 1) == 0, "listen");
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose. The client's connect below needs it in addr.
  check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection in the listen backlog, so connect returns before accept is
  // called and one thread can do both in this order.
  check(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check(server.get() >= 0, "accept");
  const timeval limit{10, 0};
  for (int fd : {server.get(), client.get()}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // The listener closes when this function returns. The accepted connection does not depend on it.
  return {std::move(server), std::move(client)};
}

// ---- hand-built GnuTLS peers ----

// What a hand-built peer observed, and what it lends GnuTLS, reached through the session's user pointer.
struct Observations {
  int tickets_received = 0;
  Bytes client_hello;
  // Filled only for a server that issues tickets. GnuTLS allocates the bytes, so the destructor
  // has to give them back with gnutls_free, and a null pointer means that no key was made.
  gnutls_datum_t ticket_key{};
  // A credential handed out on request (GnuTLS borrows it for the session's life).
  std::vector<gnutls_pcert_st> lent_entries;
  tls::PrivkeyHandle lent_key;

  Observations() = default;
  // The destructor releases GnuTLS memory, so a copy would release it twice. Side keeps the object
  // behind a unique_ptr, which also keeps its address stable for the session's user pointer.
  Observations(const Observations&) = delete;
  Observations& operator=(const Observations&) = delete;
  ~Observations() {
    for (auto& entry : lent_entries) gnutls_pcert_deinit(&entry);
    if (ticket_key.data != nullptr) {
      // gnutls_memset is used because a plain memset just before a free may be optimised away,
      // leaving the key in memory.
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
  }
};

// Runs for handshake messages in both directions and records only incoming ones. The return value
// 0 lets the handshake go on, so watching does not change its course.
int observe(gnutls_session_t session, unsigned int htype, unsigned int, unsigned int incoming,
            const gnutls_datum_t* msg) noexcept {
  auto* seen = static_cast<Observations*>(gnutls_session_get_ptr(session));
  if (!incoming) return 0;
  if (htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) ++seen->tickets_received;
  // Only the first ClientHello is kept. If the server asks for a retry, the client sends a second
  // one, and that must not replace the original offer. The message comes without its handshake
  // header, which is what parse_client_hello expects.
  if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO && seen->client_hello.empty())
    seen->client_hello.assign(msg->data, msg->data + msg->size);
  return 0;
}

// Answers GnuTLS's request for a credential with pointers into the Observations. Nothing is handed
// over, so the entries and the key must stay unchanged until the session is gone.
int lend_credential(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                    gnutls_pcert_st** entries, unsigned int* count, gnutls_privkey_t* key) noexcept {
  auto* seen = static_cast<Observations*>(gnutls_session_get_ptr(session));
  *entries = seen->lent_entries.data();
  *count = static_cast<unsigned int>(seen->lent_entries.size());
  *key = seen->lent_key.get();
  return 0;
}

using CredentialSetter = std::function<void(gnutls_certificate_credentials_t, Observations&)>;

// Wraps each encoded key as a GnuTLS certificate entry, in the given order. The caller has to pass
// the entries on to a credential or deinitialise them, as a vector of these plain structs frees
// nothing inside them.
std::vector<gnutls_pcert_st> import_raw_keys(const Chain& entries) {
  std::vector<gnutls_pcert_st> pcerts(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // gnutls_datum_t has no const form, hence the cast. The import only reads the bytes.
    gnutls_datum_t der{const_cast<unsigned char*>(entries[i].data()), static_cast<unsigned>(entries[i].size())};
    check_gnutls(gnutls_pcert_import_rawpk_raw(&pcerts[i], &der, GNUTLS_X509_FMT_DER, 0, 0), "import raw key");
  }
  return pcerts;
}

tls::PrivkeyHandle ed25519_private_key(const RpkIdentity& id) {
  gnutls_privkey_t raw = nullptr;
  check_gnutls(gnutls_privkey_init(&raw), "privkey init");
  // The handle takes ownership before the import, so the key is freed if the import fails and
  // check_gnutls throws.
  tls::PrivkeyHandle key(raw);
  gnutls_datum_t x{const_cast<unsigned char*>(id.public_key().data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(id.seed().data()), 32};
  // For Ed25519 GnuTLS wants the public key as x and the 32-byte seed as k. The curve has no
  // separate y value, so that argument is null.
  check_gnutls(gnutls_privkey_import_ecc_raw(raw, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "privkey import");
  return key;
}

// A raw-key credential presenting `entries` in this order and signing with `signer`'s key.
CredentialSetter raw_key_credential(Chain entries, std::shared_ptr<const RpkIdentity> signer) {
  return
      [entries = std::move(entries), signer = std::move(signer)](gnutls_certificate_credentials_t cred, Observations&) {
        // The entries and the key are made anew on each call. One setter can therefore serve
        // several peers, as when the same ForeignPeer is used for repeated connections.
        auto pcerts = import_raw_keys(entries);
        auto key = ed25519_private_key(*signer);
        check_gnutls(
            gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), static_cast<int>(pcerts.size()), key.get()),
            "set key");
        // After a successful gnutls_certificate_set_key the credential owns the key and frees it.
        // The handle must let go only then: earlier, a failure would leak the key, and without the
        // release it would be freed twice.
        key.release();
      };
}

// The same, handed out when the peer asks: a GnuTLS client only sends a list of several raw keys
// this way.
CredentialSetter raw_keys_on_request(Chain entries, std::shared_ptr<const RpkIdentity> signer) {
  return [entries = std::move(entries), signer = std::move(signer)](gnutls_certificate_credentials_t cred,
                                                                    Observations& seen) {
    // The entries and the key live in the peer's Observations rather than in the credential,
    // because lend_credential finds them through the session's user pointer.
    seen.lent_entries = import_raw_keys(entries);
    seen.lent_key = ed25519_private_key(*signer);
    gnutls_certificate_set_retrieve_function2(cred, lend_credential);
  };
}

// A self-signed X.509 certificate over a fresh Ed25519 key.
void x509_credential(gnutls_certificate_credentials_t cred, Observations&) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  check_gnutls(gnutls_x509_privkey_init(&key), "x509 key init");
  check_gnutls(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0), "x509 key generate");
  check_gnutls(gnutls_x509_crt_init(&crt), "crt init");
  const unsigned char serial[] = {1};
  // The certificate is valid from one hour before now to one hour after, so the clock cannot be
  // the reason why a peer refuses it.
  const std::time_t now = std::time(nullptr);
  check_gnutls(gnutls_x509_crt_set_version(crt, 3), "crt version");
  check_gnutls(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "crt serial");
  check_gnutls(gnutls_x509_crt_set_activation_time(crt, now - 3600), "crt activation");
  check_gnutls(gnutls_x509_crt_set_expiration_time(crt, now + 3600), "crt expiration");
  check_gnutls(gnutls_x509_crt_set_dn(crt, "CN=peer", nullptr), "crt dn");
  check_gnutls(gnutls_x509_crt_set_key(crt, key), "crt key");
  // Passing the certificate as its own issuer makes it self-signed. This must come after the
  // fields are set, since the signature covers them. Ed25519 is bound to SHA-512, so that is the
  // digest to name.
  check_gnutls(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), "crt sign");
  check_gnutls(gnutls_certificate_set_x509_key(cred, &crt, 1, key), "set x509 key");
  // The credential keeps its own copies of the certificate and the key, so both originals are
  // released here.
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

// Installing this callback replaces GnuTLS's own key log, so a hand-built peer writes no secrets
// even if SSLKEYLOGFILE is set. The result 0 reports success.
int keep_no_secrets(gnutls_session_t, const char*, const gnutls_datum_t*) noexcept { return 0; }

// The defaults describe a client with our own priority string and ALPN but no key, and each test
// changes only what it is about. Designated initialisers must follow the order of declaration, so
// moving a member here breaks the places that build a peer.
struct ForeignPeer {
  tls::Role role = tls::Role::Client;
  std::string priority{tls::kPriorityString};
  CredentialSetter credentials;  // empty: a certificate credential holding no key
  std::optional<std::string> alpn{std::string(kAlpn)};
  bool send_tickets = false;     // server: issue TLS 1.3 session tickets
  bool default_key_log = false;  // keep GnuTLS's own key log (honours SSLKEYLOGFILE)
  bool raw_keys = true;          // false: knows nothing of certificate types (X.509 only)
};

// One side of a handshake: one of our sessions, or a hand-built GnuTLS peer.
class Side {
 public:
  // Throws if creating the session failed, so a Side that exists has a usable session.
  static Side ours(Result<std::unique_ptr<tls::TlsSession>> session) {
    Side side;
    side.ours_ = take(std::move(session));
    return side;
  }

  // Builds the peer in the order GnuTLS needs: the credential is filled first, then the session is
  // created and given priority, credential, ALPN, tickets and hooks. Each raw object goes into its
  // handle as soon as it exists, so a later failure still frees it.
  static Side foreign(const ForeignPeer& peer) {
    Side side;
    side.seen_ = std::make_unique<Observations>();
    gnutls_certificate_credentials_t cred = nullptr;
    check_gnutls(gnutls_certificate_allocate_credentials(&cred), "credentials");
    side.foreign_credentials_.reset(cred);
    if (peer.credentials) peer.credentials(cred, *side.seen_);
    const bool client = peer.role == tls::Role::Client;
    // GNUTLS_NO_SIGNAL keeps a write to a connection the peer has already closed from raising
    // SIGPIPE, which would end the whole test program.
    unsigned int flags = GNUTLS_NO_SIGNAL | (client ? GNUTLS_CLIENT : GNUTLS_SERVER);
    // Raw public keys have to be enabled when the session is created. Without this flag the
    // session deals only in X.509, whatever the priority string says.
    if (peer.raw_keys) flags |= GNUTLS_ENABLE_RAWPK;
    gnutls_session_t raw = nullptr;
    check_gnutls(gnutls_init(&raw, flags), "init");
    side.foreign_session_.reset(raw);
    check_gnutls(gnutls_priority_set_direct(raw, peer.priority.c_str(), nullptr), "priority");
    check_gnutls(gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, cred), "set credentials");
    if (peer.alpn) {
      gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(peer.alpn->data())),
                           static_cast<unsigned>(peer.alpn->size())};
      check_gnutls(gnutls_alpn_set_protocols(raw, &proto, 1, 0), "alpn");
    }
    if (peer.send_tickets) {
      // The key is stored in the Observations and not in a local variable, so it lives as long as
      // the session that issues tickets with it and is wiped afterwards.
      check_gnutls(gnutls_session_ticket_key_generate(&side.seen_->ticket_key), "ticket key");
      check_gnutls(gnutls_session_ticket_enable_server(raw, &side.seen_->ticket_key), "tickets");
    }
    if (!peer.default_key_log) gnutls_session_set_keylog_function(raw, keep_no_secrets);
    // observe and lend_credential both read this pointer, so it has to be set before the handshake
    // starts.
    gnutls_session_set_ptr(raw, side.seen_.get());
    gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_PRE, observe);
    return side;
  }

  gnutls_session_t native() const { return ours_ ? ours_->native() : foreign_session_.get(); }

  // Our sessions go through the project's own TCP driver. A hand-built peer is driven here
  // directly, so its handling of alerts does not depend on the code under test.
  int handshake(int fd) {
    if (ours_) return tls::tcp_handshake(*ours_, fd);
    gnutls_session_t s = foreign_session_.get();
    gnutls_transport_set_int(s, fd);
    int rc;
    // Results that are not fatal, such as a warning alert or an interrupted read, only mean that
    // the handshake has to be called again.
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    // Tells the other side why this one gave up, so that it can record an alert. If the failure
    // was itself a fatal alert from the peer, there is nobody left to inform.
    if (rc < 0 && rc != GNUTLS_E_FATAL_ALERT_RECEIVED) gnutls_alert_send_appropriate(s, rc);
    return rc;
  }

  // Only our sessions have a verifier that chooses an alert. For a hand-built peer the answer is
  // 0, which stands for no alert wanted.
  std::uint8_t wanted_alert() const { return ours_ ? ours_->wanted_alert() : 0; }
  Chain peer_certificates() const { return ours_ ? ours_->peer_certificates() : Chain{}; }
  // Valid only for a side made by foreign(), since one of our own sessions has no Observations to
  // refer to.
  const Observations& seen() const { return *seen_; }

 private:
  // Members are destroyed in reverse order: the foreign session first, then its credential, then
  // the Observations. The session uses the other two by pointer, so this order must be kept.
  std::unique_ptr<tls::TlsSession> ours_;
  std::unique_ptr<Observations> seen_;
  tls::CertificateCredentialsHandle foreign_credentials_;
  tls::SessionHandle foreign_session_;
};

// ---- running a handshake ----

struct Outcome {
  int handshake = 0;       // GnuTLS result of the handshake
  int alert = kNoAlert;    // the fatal alert received, during the handshake or just after it
  bool exchanged = false;  // one application byte went each way: the peer accepted us too
  std::uint8_t wanted_alert = 0;
  Chain peer_certificates;
};

// Handshake, then one byte each way (a TLS 1.3 client finishes before the server judged its key,
// so only the exchange shows that both sides accepted), then an orderly TCP close.
Outcome drive(Side& side, int fd) {
  Outcome out;
  out.handshake = side.handshake(fd);
  gnutls_session_t s = side.native();
  // GnuTLS has an alert to report only after this error code. Asking after another failure would
  // return a meaningless value.
  if (out.handshake == GNUTLS_E_FATAL_ALERT_RECEIVED) out.alert = gnutls_alert_get(s);
  if (out.handshake == 0) {
    const char mine = 'k';
    // Both sides send before they read. One byte fits into the socket buffers, so neither send
    // waits for the other side to read.
    const ssize_t sent = gnutls_record_send(s, &mine, 1);
    char theirs = 0;
    ssize_t got;
    // This read is where a client learns of its refusal: its handshake has already returned 0, and
    // the server's fatal alert arrives in place of the byte. Results that are not fatal are
    // retried.
    do {
      got = gnutls_record_recv(s, &theirs, 1);
    } while (got < 0 && gnutls_error_is_fatal(static_cast<int>(got)) == 0);
    if (got == GNUTLS_E_FATAL_ALERT_RECEIVED) out.alert = gnutls_alert_get(s);
    out.exchanged = sent == 1 && got == 1 && theirs == 'k';
  }
  // Taken after the exchange, when both sides have finished judging each other.
  out.wanted_alert = side.wanted_alert();
  out.peer_certificates = side.peer_certificates();
  // Read to the end so that closing never resets the connection under an alert still in flight.
  ::shutdown(fd, SHUT_WR);
  char sink[512];
  // Ends when the peer has shut down its own direction as well. Both sides shut down before they
  // start draining, so neither waits for the other in a circle.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  return out;
}

struct Exchange {
  Outcome server, client;
};

// The server runs in its own thread because both sides block on each other's messages. The sockets
// belong to this function and stay open until the thread has been joined.
Exchange handshake(Side& server, Side& client) {
  auto [server_fd, client_fd] = loopback_tcp_pair();
  Exchange run;
  // The thread gets the descriptor as a plain copied number. Each side writes its own half of run,
  // so no lock is needed, and the join makes the server's half readable here.
  std::thread server_thread([&, fd = server_fd.get()] { run.server = drive(server, fd); });
  run.client = drive(client, client_fd.get());
  server_thread.join();
  return run;
}

// ---- our sides ----

QuicConfig config_with_alpn(std::string_view alpn) {
  QuicConfig config;
  config.alpn = std::string(alpn);
  return config;
}

// Goes through build_server_config like a real user, so the tests cover the configuration as well
// as the session. The handle to the configuration is dropped on return, before the handshake runs.
Side our_server(const std::shared_ptr<const RpkIdentity>& id, TrustPolicy policy, std::string_view alpn = kAlpn) {
  auto config = take(config_with_alpn(alpn).build_server_config(id, std::move(policy)));
  return Side::ours(config->new_session(tls::TransportMode::Tcp));
}

Side our_client(const std::shared_ptr<const RpkIdentity>& id, TrustPolicy policy, std::string_view alpn = kAlpn) {
  auto config = take(config_with_alpn(alpn).build_client_config(id, std::move(policy)));
  return Side::ours(config->new_session("peer.example", tls::TransportMode::Tcp));
}

// Our session code with a credential that presents `presented`'s key but signs with `signer`'s.
Side our_side_with_wrong_signer(tls::Role role, const std::shared_ptr<const RpkIdentity>& presented,
                                const std::shared_ptr<const RpkIdentity>& signer) {
  // The signer comes from another identity than the key in the credential. The peer accepts the
  // key itself, then finds that the handshake signature does not verify under it, which is the
  // kDecryptError case in the table.
  const std::array<std::uint16_t, 1> ed25519{kSignatureSchemeEd25519};
  tls::SessionSetup setup;
  setup.role = role;
  setup.mode = tls::TransportMode::Tcp;
  setup.credentials =
      take(tls::Credentials::create(presented->spki_der(), signer->certified_key()->key->choose_scheme(ed25519)));
  setup.priority = take(tls::Priority::create());
  // Admits any key, so this side never refuses its peer and the only possible fault is its own
  // signature.
  setup.verifier = RpkVerifier::create(TrustPolicy::allow_any_rpk());
  setup.alpn = kAlpn;
  return Side::ours(tls::TlsSession::create(setup));
}

// An Ed25519 SubjectPublicKeyInfo that GnuTLS reads as the same key but that is not the one 44-byte
// DER form: the outer length is in long form.
Bytes spki_long_form_length(const std::shared_ptr<const RpkIdentity>& id) {
  constexpr std::array<std::uint8_t, 13> header{0x30, 0x81, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The 13 header bytes and the 32 key bytes make 45, one more than the 44 of the accepted form.
  // GnuTLS can still verify the signature, so the refusal must come from our check of the
  // encoding.
  Bytes der(header.size() + id->public_key().size());
  std::copy(header.begin(), header.end(), der.begin());
  std::copy(id->public_key().begin(), id->public_key().end(), der.begin() + header.size());
  return der;
}

// ---- the handshake table ----

struct Expect {
  // An alert is listed for the side that received it, while a wanted alert belongs to the side
  // that refused. A refusing server therefore shows up as server_wanted together with
  // client_alert.
  bool accepted;
  int server_alert = kNoAlert;  // alert the server received
  int client_alert = kNoAlert;  // alert the client received
  std::uint8_t server_wanted = 0;
  std::uint8_t client_wanted = 0;
};

// Holds functions rather than finished sides because a session serves a single handshake. A name
// is kept for the trace, so a failing row can be recognised.
struct HandshakeCase {
  const char* name;
  std::function<Side()> server;
  std::function<Side()> client;
  Expect expect;
};

const auto kServer = identity(0x51);
const auto kClient = identity(0xc1);
// Belongs to neither side of a handshake. It serves as the key that policies admit in place of the
// real peer, and as the wrong key to sign with.
const auto kStranger = identity(0x77);

std::vector<HandshakeCase> handshake_cases() {
  const PeerId server_id = kServer->peer_id();
  const PeerId client_id = kClient->peer_id();
  const std::vector<PeerId> only_client{client_id};
  const std::vector<PeerId> only_stranger{kStranger->peer_id()};
  auto any = [] { return TrustPolicy::allow_any_rpk(); };
  // The outer call fixes the policy and returns a function that builds a new side each time it is
  // called. Everything is captured by value, because the functions are used after handshake_cases
  // has returned.
  auto ours_server = [=](TrustPolicy policy) { return [=] { return our_server(kServer, policy); }; };
  auto ours_client = [=](TrustPolicy policy) { return [=] { return our_client(kClient, policy); }; };
  auto foreign = [](ForeignPeer peer) { return [=] { return Side::foreign(peer); }; };
  // The client's own key comes first and also signs, so the signature is valid and the number of
  // keys is the only thing wrong.
  ForeignPeer two_keys_client{.credentials = raw_keys_on_request({spki_of(kClient), spki_of(kStranger)}, kClient)};
  ForeignPeer bad_encoding_client{.credentials = raw_key_credential({spki_long_form_length(kClient)}, kClient)};
  // All defaults: the client answers the server's request with an empty certificate list, since
  // its credential holds no key.
  ForeignPeer keyless_client{};
  // Offers X.509 for its own certificate but still accepts a raw key from the server. The
  // handshake thus gets far enough for our server to judge the client's certificate.
  ForeignPeer x509_client{
      .priority =
          "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+GROUP-X25519:+SIGN-EDDSA-ED25519:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK",
      .credentials = x509_credential};
  ForeignPeer tls12_client{.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK",
                           .credentials = raw_key_credential({spki_of(kClient)}, kClient)};
  ForeignPeer alpn_less_client{.credentials = raw_key_credential({spki_of(kClient)}, kClient), .alpn = std::nullopt};
  ForeignPeer two_keys_server{.role = tls::Role::Server,
                              .credentials = raw_key_credential({spki_of(kServer), spki_of(kStranger)}, kServer)};
  ForeignPeer bad_encoding_server{.role = tls::Role::Server,
                                  .credentials = raw_key_credential({spki_long_form_length(kServer)}, kServer)};
  // A server that ignores the client's certificate-type extension and answers with X.509 anyway.
  ForeignPeer x509_server{.role = tls::Role::Server,
                          .priority = "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+GROUP-ALL:+SIGN-EDDSA-ED25519",
                          .credentials = x509_credential,
                          .raw_keys = false};
  ForeignPeer alpn_less_server{
      .role = tls::Role::Server, .credentials = raw_key_credential({spki_of(kServer)}, kServer), .alpn = std::nullopt};

  // Refusals come in two kinds. Where a wanted alert is given, our verifier chose it and the other
  // side must receive the same code. Where only a received alert is given, as for a bad signature
  // or an ALPN mismatch, the verifier asked for nothing and wanted_alert stays 0.
  return {
      {"both admitted by allow lists",
       ours_server(TrustPolicy::allow_list(only_client)),
       ours_client(TrustPolicy::pinned(server_id)),
       {.accepted = true}},
      {"both admit any key", ours_server(any()), ours_client(any()), {.accepted = true}},
      {"client not in the server's allow list",
       ours_server(TrustPolicy::allow_list(only_stranger)),
       ours_client(any()),
       {.accepted = false, .client_alert = kAccessDenied, .server_wanted = kAccessDenied}},
      {"client not the server's pinned peer",
       ours_server(TrustPolicy::pinned(kStranger->peer_id())),
       ours_client(any()),
       {.accepted = false, .client_alert = kAccessDenied, .server_wanted = kAccessDenied}},
      {"server not the client's pinned peer",
       ours_server(any()),
       ours_client(TrustPolicy::pinned(kStranger->peer_id())),
       {.accepted = false, .server_alert = kAccessDenied, .client_wanted = kAccessDenied}},
      {"server not in the client's empty allow list",
       ours_server(any()),
       ours_client(TrustPolicy::allow_list({})),
       {.accepted = false, .server_alert = kAccessDenied, .client_wanted = kAccessDenied}},
      {"client presents two keys",
       ours_server(any()),
       foreign(two_keys_client),
       {.accepted = false, .client_alert = kAccessDenied, .server_wanted = kAccessDenied}},
      {"server presents two keys",
       foreign(two_keys_server),
       ours_client(any()),
       {.accepted = false, .server_alert = kAccessDenied, .client_wanted = kAccessDenied}},
      {"client key not in DER form",
       ours_server(any()),
       foreign(bad_encoding_client),
       {.accepted = false, .client_alert = kBadCertificate, .server_wanted = kBadCertificate}},
      {"server key not in DER form",
       foreign(bad_encoding_server),
       ours_client(any()),
       {.accepted = false, .server_alert = kBadCertificate, .client_wanted = kBadCertificate}},
      {"client signs with another key",
       ours_server(any()),
       [] { return our_side_with_wrong_signer(tls::Role::Client, kClient, kStranger); },
       {.accepted = false, .client_alert = kDecryptError}},
      {"server signs with another key",
       [] { return our_side_with_wrong_signer(tls::Role::Server, kServer, kStranger); },
       ours_client(any()),
       {.accepted = false, .server_alert = kDecryptError}},
      {"client without a key",
       ours_server(any()),
       foreign(keyless_client),
       {.accepted = false, .client_alert = kCertificateRequired}},
      // GnuTLS takes the X.509 certificate even though only raw keys were negotiable.
      {"client offering X.509 only",
       ours_server(any()),
       foreign(x509_client),
       {.accepted = false, .client_alert = kUnsupportedCertificate, .server_wanted = kUnsupportedCertificate}},
      {"server answering with X.509",
       foreign(x509_server),
       ours_client(any()),
       {.accepted = false, .server_alert = kUnsupportedCertificate, .client_wanted = kUnsupportedCertificate}},
      // GnuTLS answers an unsupported version with handshake_failure.
      {"client speaking TLS 1.2 only",
       ours_server(any()),
       foreign(tls12_client),
       {.accepted = false, .client_alert = kHandshakeFailure}},
      {"different ALPN",
       ours_server(any()),
       [] { return our_client(kClient, TrustPolicy::allow_any_rpk(), "b"); },
       {.accepted = false, .client_alert = kNoApplicationProtocol}},
      {"client sends no ALPN",
       ours_server(any()),
       foreign(alpn_less_client),
       {.accepted = false, .client_alert = kNoApplicationProtocol}},
      {"server selects no ALPN",
       foreign(alpn_less_server),
       ours_client(any()),
       {.accepted = false, .server_alert = kNoApplicationProtocol}},
  };
}

TEST(TlsHandshake, AdmitsAndRefusesPeersOverTcp) {
  for (const auto& c : handshake_cases()) {
    SCOPED_TRACE(c.name);
    Side server = c.server();
    Side client = c.client();
    const Exchange run = handshake(server, client);
    // Looking at one side is not enough, as a client may complete its handshake before the server
    // has refused it. Only a byte in both directions counts as accepted.
    EXPECT_EQ(run.client.exchanged && run.server.exchanged, c.expect.accepted)
        << "server rc " << run.server.handshake << ", client rc " << run.client.handshake;
    EXPECT_EQ(run.server.alert, c.expect.server_alert)
        << "server rc " << run.server.handshake << ", client rc " << run.client.handshake;
    EXPECT_EQ(run.client.alert, c.expect.client_alert)
        << "server rc " << run.server.handshake << ", client rc " << run.client.handshake;
    EXPECT_EQ(run.server.wanted_alert, c.expect.server_wanted);
    EXPECT_EQ(run.client.wanted_alert, c.expect.client_wanted);
    if (!c.expect.accepted) {
      // At least one side must report failure, but not necessarily both, for the same reason: a
      // refused client can still see its own handshake return 0.
      EXPECT_TRUE(run.server.handshake != 0 || run.client.handshake != 0);
      // Nothing counts as a verified peer after a refusal on our side.
      if (c.expect.server_wanted != 0) {
        EXPECT_TRUE(run.server.peer_certificates.empty());
      }
      if (c.expect.client_wanted != 0) {
        EXPECT_TRUE(run.client.peer_certificates.empty());
      }
    }
  }
}

// A name of exactly kMaxAlpnSize bytes has to work in a real handshake, not just pass the
// configuration check. RefusesUnusableSettings covers the other side of the limit, where 32 bytes
// are refused and 31 is named as the maximum.
TEST(TlsHandshake, LongestAlpnTheStackTakes) {
  const std::string longest(tls::kMaxAlpnSize, 'p');
  Side server = our_server(kServer, TrustPolicy::allow_any_rpk(), longest);
  Side client = our_client(kClient, TrustPolicy::allow_any_rpk(), longest);
  EXPECT_TRUE(handshake(server, client).client.exchanged);
}

TEST(TlsHandshake, NegotiatesTheOneProfileAndExposesThePeerKey) {
  Side server = our_server(kServer, TrustPolicy::allow_any_rpk());
  Side client = our_client(kClient, TrustPolicy::allow_any_rpk());
  const Exchange run = handshake(server, client);
  ASSERT_TRUE(run.server.exchanged && run.client.exchanged)
      << "server: rc " << run.server.handshake << " alert " << run.server.alert << " wanted "
      << int(run.server.wanted_alert) << "; client: rc " << run.client.handshake << " alert " << run.client.alert
      << " wanted " << int(run.client.wanted_alert);
  // The certificates reported are the peer's key in its DER form, and exactly one entry, byte for
  // byte what the other identity holds.
  EXPECT_EQ(run.server.peer_certificates, Chain{spki_of(kClient)});
  EXPECT_EQ(run.client.peer_certificates, Chain{spki_of(kServer)});
  // Both sides must agree on the same profile. The cipher and the group checked here are the first
  // ones that ClientHelloOffersExactlyTheProfile expects in the offer, 0x1302 and 0x0018.
  for (const Side* side : {&server, &client}) {
    gnutls_session_t s = side->native();
    EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3);
    EXPECT_EQ(gnutls_cipher_get(s), GNUTLS_CIPHER_AES_256_GCM);
    EXPECT_EQ(gnutls_group_get(s), GNUTLS_GROUP_SECP384R1);
    EXPECT_EQ(gnutls_sign_algorithm_get(s), GNUTLS_SIGN_EDDSA_ED25519);
    EXPECT_EQ(gnutls_sign_algorithm_get_client(s), GNUTLS_SIGN_EDDSA_ED25519);
    EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_CLIENT), GNUTLS_CRT_RAWPK);
    EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_SERVER), GNUTLS_CRT_RAWPK);
    EXPECT_FALSE(gnutls_session_is_resumed(s));
    // The name returned lies in the session's memory, so it is compared while the side is still
    // alive.
    gnutls_datum_t selected{};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(s, &selected), 0);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(selected.data), selected.size), kAlpn);
  }
}

// ---- the ClientHello on the wire ----

struct ClientHelloOffer {
  // The lists keep the order of the wire, which is the client's order of preference, so comparing
  // them checks the ranking as well as the content.
  std::vector<std::uint16_t> suites, groups, signature_schemes, versions;
  std::vector<std::uint8_t> client_certificate_types, server_certificate_types;
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> extensions;
};

// A cursor over bytes it does not own, so the recorded message has to outlive it. Each read checks
// the remaining length first and throws if the message is too short, so a damaged one cannot lead
// to a read past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t number(std::size_t width) {
    check(bytes_.size() >= width, "truncated ClientHello");
    std::uint32_t value = 0;
    // Big-endian, as TLS writes numbers: the bytes 13 02 give 0x13 and then 0x1302. The result has
    // 32 bits, so the width must not exceed 4.
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[i];
    bytes_ = bytes_.subspan(width);
    return value;
  }
  // Reads a length and returns a reader limited to that many bytes. The outer cursor moves past
  // the whole block at once, so ignoring the result is the way to skip a field.
  Reader block(std::size_t length_width) {
    const std::size_t length = number(length_width);
    check(bytes_.size() >= length, "truncated ClientHello block");
    Reader inner(bytes_.first(length));
    bytes_ = bytes_.subspan(length);
    return inner;
  }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The reader is taken by value, so the caller's cursor stays where it is. A list whose length is
// not a multiple of width runs into the check in number and throws.
template <class T>
std::vector<T> numbers(Reader list, std::size_t width) {
  std::vector<T> out;
  while (!list.empty()) out.push_back(static_cast<T>(list.number(width)));
  return out;
}

ClientHelloOffer parse_client_hello(std::span<const std::uint8_t> msg) {
  Reader r(msg);
  r.number(2);                               // legacy_version
  // Skipped one byte at a time, because number cannot hold 32 bytes in its result.
  for (int i = 0; i < 32; ++i) r.number(1);  // random
  r.block(1);                                // legacy_session_id
  ClientHelloOffer offer;
  offer.suites = numbers<std::uint16_t>(r.block(2), 2);
  r.block(1);  // legacy_compression_methods
  Reader extensions = r.block(2);
  // The type of each extension is recorded even if its body is not decoded, so tests can also ask
  // whether one was absent. Limiting the body to its own block keeps an unknown extension from
  // shifting the ones behind it.
  while (!extensions.empty()) {
    const auto type = static_cast<std::uint16_t>(extensions.number(2));
    Reader body = extensions.block(2);
    offer.extensions.push_back(type);
    // The case numbers are the registered TLS extension types. The length prefix in front of each
    // list is part of that extension's format, so it has one byte for versions and certificate
    // types and two for the others.
    switch (type) {
      case 10:
        offer.groups = numbers<std::uint16_t>(body.block(2), 2);
        break;
      case 13:
        offer.signature_schemes = numbers<std::uint16_t>(body.block(2), 2);
        break;
      case 43:
        offer.versions = numbers<std::uint16_t>(body.block(1), 2);
        break;
      case 19:
        offer.client_certificate_types = numbers<std::uint8_t>(body.block(1), 1);
        break;
      case 20:
        offer.server_certificate_types = numbers<std::uint8_t>(body.block(1), 1);
        break;
      // ALPN nests two levels: a list with a two-byte length, and in it names with a one-byte
      // length each.
      case 16: {
        Reader names = body.block(2);
        while (!names.empty()) {
          auto name = names.block(1).rest();
          offer.alpn.emplace_back(name.begin(), name.end());
        }
        break;
      }
      default:
        break;
    }
  }
  return offer;
}

// What our client offers, as read off the wire by a recording GnuTLS server.
ClientHelloOffer offered_by_our_client(std::string_view server_name) {
  Side server =
      Side::foreign({.role = tls::Role::Server, .credentials = raw_key_credential({spki_of(kServer)}, kServer)});
  auto config = take(QuicConfig{}.build_client_config(kClient, TrustPolicy::allow_any_rpk()));
  Side client = Side::ours(config->new_session(server_name, tls::TransportMode::Tcp));
  // The result is deliberately ignored, since the server has recorded the ClientHello whether or
  // not the handshake succeeds. The check below catches the case where none arrived.
  handshake(server, client);
  const Bytes& hello = server.seen().client_hello;
  check(!hello.empty(), "no ClientHello recorded");
  return parse_client_hello(hello);
}

// The lists are compared whole and in order, so an additional cipher, group or version fails the
// test just as a missing one does. 0x0807 is the Ed25519 scheme that the verifier advertises too.
TEST(TlsHandshake, ClientHelloOffersExactlyTheProfile) {
  const ClientHelloOffer offer = offered_by_our_client("peer.example");
  EXPECT_EQ(offer.suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303}));
  EXPECT_EQ(offer.groups, (std::vector<std::uint16_t>{0x0018, 0x001d, 0x0017}));
  EXPECT_EQ(offer.signature_schemes, (std::vector<std::uint16_t>{0x0807}));
  EXPECT_EQ(offer.versions, (std::vector<std::uint16_t>{0x0304}));
  EXPECT_EQ(offer.client_certificate_types, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(offer.server_certificate_types, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(offer.alpn, (std::vector<std::string>{std::string(kAlpn)}));
  // No early data, no pre-shared key (so no resumption), no legacy ticket extension.
  for (std::uint16_t absent : {42, 41, 35}) {
    EXPECT_EQ(std::count(offer.extensions.begin(), offer.extensions.end(), absent), 0) << absent;
  }
}

// The server name extension may carry host names only, so IP addresses of either family must not
// appear in it. An empty name must leave the extension out as well, instead of sending an empty
// entry.
TEST(TlsHandshake, ServerNameBecomesSniOnlyForHostNames) {
  struct Row {
    std::string_view name;
    bool sni;
  };
  for (const Row& row :
       {Row{"peer.example", true}, Row{"", false}, Row{"192.0.2.1", false}, Row{"2001:db8::1", false}}) {
    SCOPED_TRACE(std::string(row.name));
    const ClientHelloOffer offer = offered_by_our_client(row.name);
    // The server name extension has type 0, so the count of zeros in the list of types is 1 when
    // it was sent and 0 when it was not.
    EXPECT_EQ(std::count(offer.extensions.begin(), offer.extensions.end(), 0), row.sni ? 1 : 0);
  }
}

// TLS 1.3 servers send tickets after the handshake messages, so the client must be a peer that
// counts them. Two kinds of server are tried to show that a count of zero means something.
TEST(TlsHandshake, ServerSendsNoSessionTickets) {
  ForeignPeer counting_client{.credentials = raw_key_credential({spki_of(kClient)}, kClient)};
  struct Row {
    const char* name;
    std::function<Side()> server;
    bool tickets_expected;
  };
  const Row rows[] = {
      {"our server", [] { return our_server(kServer, TrustPolicy::allow_any_rpk()); }, false},
      // The counter itself works: a GnuTLS server with tickets on is seen sending them.
      {"ticket-issuing server",
       [] {
         return Side::foreign({.role = tls::Role::Server,
                               .credentials = raw_key_credential({spki_of(kServer)}, kServer),
                               .send_tickets = true});
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int connection = 0; connection < 2; ++connection) {
      Side server = row.server();
      // A new client for each connection starts its ticket count at zero, so tickets from the
      // round before are not counted again.
      Side client = Side::foreign(counting_client);
      const Exchange run = handshake(server, client);
      // A completed exchange shows that the client has read up to the server's byte, and so past
      // whatever the server sent before it. Without that, a count of zero would prove nothing.
      ASSERT_TRUE(run.client.exchanged);
      EXPECT_EQ(client.seen().tickets_received > 0, row.tickets_expected);
      EXPECT_FALSE(gnutls_session_is_resumed(client.native()));
    }
  }
}

// One server configuration serves all three attempts while the list is edited through the test's
// own policy object. A configuration working from a snapshot of the list would still refuse the
// client in the second attempt.
TEST(TlsHandshake, AllowListEditsApplyToTheNextHandshake) {
  const TrustPolicy policy = TrustPolicy::allow_list({});
  auto config = take(QuicConfig{}.build_server_config(kServer, policy));
  auto attempt = [&] {
    // A new session for each attempt, from the same configuration. The edit has to be seen without
    // building the configuration again.
    Side server = Side::ours(config->new_session(tls::TransportMode::Tcp));
    Side client = our_client(kClient, TrustPolicy::allow_any_rpk());
    return handshake(server, client);
  };
  EXPECT_EQ(attempt().client.alert, kAccessDenied);
  ASSERT_TRUE(policy.allow_peer(kClient->peer_id()));
  EXPECT_TRUE(attempt().client.exchanged);
  ASSERT_TRUE(policy.revoke_peer(kClient->peer_id()));
  EXPECT_EQ(attempt().client.alert, kAccessDenied);
}

// Secrets must not reach the file GnuTLS would otherwise log them to. GnuTLS reads SSLKEYLOGFILE
// once per process, the first time its own key log runs, so the check runs in a fresh process: the
// probe below, started with the variable set.
TEST(TlsHandshake, IgnoresSslKeyLogFile) {
  // An array and not a pointer to a literal, because mkstemp replaces the X characters in place.
  // It also creates the file, which gives the probe an existing empty file to measure.
  char path[] = "/tmp/nq-tls-keylog-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Our entry goes in first and an inherited SSLKEYLOGFILE is left out below, so the child sees
  // the variable exactly once.
  std::vector<std::string> env_strings{std::string("SSLKEYLOGFILE=") + path};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("SSLKEYLOGFILE=", 0) != 0) env_strings.emplace_back(*e);
  std::vector<char*> env;
  // The pointers refer to the text inside env_strings, so that vector must not change from here
  // until the child has been started. posix_spawn finds the end of the list by the null pointer.
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  // Linux resolves this path to the running test program, so the child is the same binary and
  // contains the probe.
  std::string self = "/proc/self/exe";
  // Must name the probe exactly as it is declared below. The flag after it is needed as well,
  // because gtest skips tests with the DISABLED_ prefix even when a filter selects them.
  std::string filter = "--gtest_filter=TlsHandshake.DISABLED_KeyLogProbe";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number itself instead of setting errno, so 0 is the only
  // success.
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // gtest exits with 0 only if no selected test failed. WIFEXITED comes first, because the exit
  // status means nothing for a child killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe failed";
  ::unlink(path);
}

// Run by the test above only.
TEST(TlsHandshake, DISABLED_KeyLogProbe) {
  // The variable comes from the test that starts this process. In an ordinary run it may be unset,
  // which is why the probe is disabled by default.
  const char* path = std::getenv("SSLKEYLOGFILE");
  ASSERT_NE(path, nullptr);
  // Returns -1 if the file cannot be examined. A missing file therefore cannot pass for an empty
  // one in the check for 0.
  auto file_size = [&] {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_size : -1;
  };
  {
    Side server = our_server(kServer, TrustPolicy::allow_any_rpk());
    Side client = our_client(kClient, TrustPolicy::allow_any_rpk());
    ASSERT_TRUE(handshake(server, client).client.exchanged);
  }
  // Has to be checked before the second handshake, whose client does write to the file. After that
  // an empty file could no longer be expected.
  EXPECT_EQ(file_size(), 0);
  // A GnuTLS client that keeps its own key log writes there: the variable was honoured.
  {
    Side server = our_server(kServer, TrustPolicy::allow_any_rpk());
    Side client =
        Side::foreign({.credentials = raw_key_credential({spki_of(kClient)}, kClient), .default_key_log = true});
    ASSERT_TRUE(handshake(server, client).client.exchanged);
  }
  EXPECT_GT(file_size(), 0);
}

// Configurations are shared by every connection: sessions made from them run on many threads.
TEST(TlsHandshake, SharedConfigurationsServeConcurrentHandshakes) {
  // Both configurations are captured by reference in the threads and stay alive until after the
  // joins. Only the sessions are made separately for each handshake.
  auto server_config = take(QuicConfig{}.build_server_config(kServer, TrustPolicy::allow_any_rpk()));
  auto client_config = take(QuicConfig{}.build_client_config(kClient, TrustPolicy::pinned(kServer->peer_id())));
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // Each thread counts in its own element, so the counters need no lock. They are read only after
  // all threads have been joined.
  std::array<int, kThreads> accepted{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value. By reference, a thread could see the number the loop has
    // already moved on to.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Side server = Side::ours(server_config->new_session(tls::TransportMode::Tcp));
        Side client = Side::ours(client_config->new_session("peer", tls::TransportMode::Tcp));
        // handshake starts a server thread of its own, so the four threads here lead to as many as
        // eight sessions in use at the same time.
        const Exchange run = handshake(server, client);
        if (run.client.exchanged && run.server.exchanged) ++accepted[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : accepted) EXPECT_EQ(count, kRounds);
}

// ---- sessions for QUIC ----

// The same sessions carried by ngtcp2: two connections in memory handing each other their packets,
// set up the way the QUIC engine does it.
std::uint64_t now_ns() {
  // ngtcp2 expects timestamps in nanoseconds that do not run backwards. The steady clock
  // guarantees that, while the wall clock can be set back.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void fill_random(std::uint8_t* dest, std::size_t size) {
  check_gnutls(gnutls_rnd(GNUTLS_RND_NONCE, dest, size), "rnd");
}

struct ConnDeleter {
  void operator()(ngtcp2_conn* conn) const noexcept { ngtcp2_conn_del(conn); }
};

// Must not move once attach has run: ngtcp2 and the session's conn_ref hold its address, and the
// path storage contains pointers into itself. For this reason the functions below fill a QuicPeer
// in place instead of returning one.
struct QuicPeer {
  std::unique_ptr<tls::TlsSession> tls;
  // Declared after tls so that it is destroyed first. The connection refers to the TLS session as
  // its native handle, and must be gone before the session is.
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn;
  ngtcp2_path_storage path{};
  // For the client this means confirmed, for the server completed. quic_callbacks sets up the
  // difference.
  bool established = false;
  int read_error = 0;                            // the first failure of ngtcp2_conn_read_pkt
  std::uint8_t tls_alert = 0;                    // what ngtcp2 reported as the TLS alert then
  std::optional<std::uint64_t> peer_close_code;  // the error code the peer closed with
};

// Most callbacks come ready-made from ngtcp2's crypto helper and are the same for both roles. Only
// the first flight differs: a client starts it and may be asked to retry, while a server derives
// its initial keys from the client's packet.
ngtcp2_callbacks quic_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { fill_random(dest, size); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*) {
    fill_random(cid->data, size);
    // The length has to be set together with the bytes, since ngtcp2 reads it to know how long the
    // new ID is. The result 0 reports success; any other would end the connection.
    cid->datalen = size;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  // A client has its answer once the handshake is confirmed (TLS 1.3 lets it finish before the
  // server judged its key); a server once its handshake is complete.
  const ngtcp2_handshake_confirmed established = [](ngtcp2_conn*, void* user_data) {
    static_cast<QuicPeer*>(user_data)->established = true;
    return 0;
  };
  (client ? cb.handshake_confirmed : cb.handshake_completed) = established;
  return cb;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Ties connection and session together in both directions: ngtcp2 reaches TLS through the native
// handle, and the crypto helper gets from the TLS session back to the connection through conn_ref.
// This must happen before the first packet is written or read.
void attach(QuicPeer& peer, ngtcp2_conn* conn) {
  peer.conn.reset(conn);
  peer.tls->conn_ref()->get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicPeer*>(ref->user_data)->conn.get();
  };
  peer.tls->conn_ref()->user_data = &peer;
  ngtcp2_conn_set_tls_native_handle(conn, peer.tls->native());
}

void start_quic_client(QuicPeer& peer, std::unique_ptr<tls::TlsSession> session) {
  peer.tls = std::move(session);
  // Nothing is bound to these ports. They only label the path, and ngtcp2 compares paths, so the
  // server uses the same two addresses the other way round.
  const sockaddr_in local = loopback_address(1111), remote = loopback_address(2222);
  ngtcp2_path_storage_init(&peer.path, reinterpret_cast<const sockaddr*>(&local), sizeof local,
                           reinterpret_cast<const sockaddr*>(&remote), sizeof remote, nullptr);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 16;
  scid.datalen = 16;
  fill_random(dcid.data, dcid.datalen);
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps passed with later reads and writes, because
  // ngtcp2 calculates with the differences.
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  const ngtcp2_callbacks cb = quic_callbacks(true);
  ngtcp2_conn* conn = nullptr;
  check(ngtcp2_conn_client_new(&conn, &dcid, &scid, &peer.path.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, &peer) == 0,
        "client conn");
  attach(peer, conn);
}

void start_quic_server(QuicPeer& peer, std::unique_ptr<tls::TlsSession> session, const Bytes& first_packet) {
  peer.tls = std::move(session);
  const sockaddr_in local = loopback_address(2222), remote = loopback_address(1111);
  ngtcp2_path_storage_init(&peer.path, reinterpret_cast<const sockaddr*>(&local), sizeof local,
                           reinterpret_cast<const sockaddr*>(&remote), sizeof remote, nullptr);
  ngtcp2_pkt_hd hd{};
  // Only parses the header, to learn the version and the connection IDs. The packet is not
  // consumed, so it still has to be fed to the connection afterwards, which the first flight in
  // quic_handshake does.
  check(ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) == 0, "accept");
  ngtcp2_cid scid{};
  scid.datalen = 16;
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client compares this value with the destination ID it first used and ends the connection
  // if they differ. It must therefore come from the header of its first packet.
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = quic_callbacks(false);
  ngtcp2_conn* conn = nullptr;
  // The client's source ID becomes the ID the server sends to, and the random scid is the server's
  // own.
  check(ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &peer.path.path, hd.version, &cb, &settings, &params, nullptr,
                               &peer) == 0,
        "server conn");
  attach(peer, conn);
}

// Collects the packets ngtcp2 wants to send now. A result of 0 means there is nothing more and a
// negative one is an error; both end the loop. The limit of 64 keeps a connection that never runs
// dry from holding up the test.
std::vector<Bytes> write_packets(QuicPeer& peer) {
  std::vector<Bytes> packets;
  for (int i = 0; i < 64; ++i) {
    Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(peer.conn.get(), &peer.path.path, &pi, packet.data(), packet.size(), now_ns());
    if (n <= 0) break;
    packet.resize(static_cast<std::size_t>(n));
    packets.push_back(std::move(packet));
  }
  return packets;
}

// Feeds `packets` to `peer`. False once the connection is over; a TLS failure is answered with the
// close the engine sends: the alert the verifier wanted, else the one GnuTLS raised.
bool read_packets(QuicPeer& peer, const std::vector<Bytes>& packets, std::vector<Bytes>& close) {
  for (const Bytes& packet : packets) {
    ngtcp2_pkt_info pi{};
    const int rc = ngtcp2_conn_read_pkt(peer.conn.get(), &peer.path.path, &pi, packet.data(), packet.size(), now_ns());
    if (rc == 0) continue;
    // Draining means that the peer's close has arrived. This is no failure of this side, so
    // read_error stays 0 and only the code the peer gave is recorded.
    if (rc == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error error{};
      ngtcp2_conn_get_connection_close_error(peer.conn.get(), &error);
      peer.peer_close_code = error.error_code;
      return false;
    }
    peer.read_error = rc;
    if (rc == NGTCP2_ERR_CRYPTO) {
      peer.tls_alert = ngtcp2_conn_get_tls_alert(peer.conn.get());
      // The verifier's choice has to win, because ngtcp2 does not know it. For a peer refused by
      // policy, tls_alert is 42 (kBadCertificate) while wanted_alert is 49 (kAccessDenied), and 49
      // is what the other side should see.
      const std::uint8_t alert = peer.tls->wanted_alert() != 0 ? peer.tls->wanted_alert() : peer.tls_alert;
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
      Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
      ngtcp2_pkt_info out_pi{};
      // The close packet is handed back through close rather than sent, as there is no network
      // here. The caller feeds it to the other side.
      const auto n = ngtcp2_conn_write_connection_close(peer.conn.get(), &peer.path.path, &out_pi, packet.data(),
                                                        packet.size(), &error, now_ns());
      if (n > 0) {
        packet.resize(static_cast<std::size_t>(n));
        close.push_back(std::move(packet));
      }
    }
    return false;
  }
  return true;
}

struct QuicExchange {
  QuicPeer client, server;
};

// Passes flights back and forth, starting with the client's. The receiver reads a flight and
// whatever it writes in reply becomes the next one. Nothing is lost in memory, so no timers for
// resending are driven.
void quic_handshake(QuicExchange& run, const ClientConfig& client_config, const ServerConfig& server_config) {
  start_quic_client(run.client, take(client_config.new_session("peer.example", tls::TransportMode::Quic)));
  std::vector<Bytes> packets = write_packets(run.client);
  check(!packets.empty(), "no client Initial");
  // The server can only be created once the client has written its first packet, as it takes its
  // connection IDs from there.
  start_quic_server(run.server, take(server_config.new_session(tls::TransportMode::Quic)), packets.front());
  bool to_server = true;
  // Stops as soon as both sides are established. The limit of 16 flights turns a stalled handshake
  // into a failed expectation instead of an endless loop.
  for (int flight = 0; flight < 16 && !(run.client.established && run.server.established); ++flight) {
    QuicPeer& receiver = to_server ? run.server : run.client;
    QuicPeer& sender = to_server ? run.client : run.server;
    std::vector<Bytes> close;
    if (!read_packets(receiver, packets, close)) {
      std::vector<Bytes> ignored;
      // Delivers the close to the side that wrote the failing flight, which then records it as
      // peer_close_code. If no close was produced the list is empty and nothing is recorded.
      read_packets(sender, close, ignored);
      return;
    }
    packets = write_packets(receiver);
    to_server = !to_server;
  }
}

TEST(TlsSession, QuicSessionsHandNgtcp2TheirConnRef) {
  auto client_config = take(QuicConfig{}.build_client_config(kClient, TrustPolicy::allow_any_rpk()));
  auto server_config = take(QuicConfig{}.build_server_config(kServer, TrustPolicy::allow_any_rpk()));
  auto client = take(client_config->new_session("peer.example", tls::TransportMode::Quic));
  auto server = take(server_config->new_session(tls::TransportMode::Quic));
  for (tls::TlsSession* session : {client.get(), server.get()}) {
    // In QUIC mode the session's user pointer belongs to ngtcp2's crypto helper, which expects a
    // conn_ref there. Putting anything else in it would break the way from session to connection.
    EXPECT_EQ(gnutls_session_get_ptr(session->native()), session->conn_ref());
    // Before a handshake there is neither a refusal nor a peer, so both answers have to be empty.
    EXPECT_EQ(session->wanted_alert(), 0);
    EXPECT_TRUE(session->peer_certificates().empty());
  }
  EXPECT_EQ(client->role(), tls::Role::Client);
  EXPECT_EQ(server->role(), tls::Role::Server);
}

TEST(TlsSession, QuicHandshakesAdmitAndRefuse) {
  // QUIC carries a TLS alert as this base plus the alert number. Refusing a peer by policy thus
  // closes with kCryptoError + 49, and an ALPN mismatch with kCryptoError + 120.
  constexpr std::uint64_t kCryptoError = NGTCP2_CRYPTO_ERROR;
  struct Row {
    const char* name;
    TrustPolicy server_policy, client_policy;
    std::string client_alpn;
    bool accepted;
    // Only the refused side receives a close, so the refusing side is expected to have no code. In
    // the row that succeeds, neither has one.
    std::optional<std::uint64_t> client_sees, server_sees;  // close codes received
  };
  const std::vector<PeerId> only_stranger{kStranger->peer_id()};
  const Row rows[] = {
      {"admitted", TrustPolicy::pinned(kClient->peer_id()), TrustPolicy::pinned(kServer->peer_id()), std::string(kAlpn),
       true, std::nullopt, std::nullopt},
      {"client refused by the server", TrustPolicy::allow_list(only_stranger), TrustPolicy::allow_any_rpk(),
       std::string(kAlpn), false, kCryptoError + kAccessDenied, std::nullopt},
      {"server refused by the client", TrustPolicy::allow_any_rpk(), TrustPolicy::pinned(kStranger->peer_id()),
       std::string(kAlpn), false, std::nullopt, kCryptoError + kAccessDenied},
      {"different ALPN", TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk(), "b", false,
       kCryptoError + kNoApplicationProtocol, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the client's ALPN varies. The server uses the default, so the row with "b" is the one
    // that cannot agree.
    auto client_config = take(config_with_alpn(row.client_alpn).build_client_config(kClient, row.client_policy));
    auto server_config = take(QuicConfig{}.build_server_config(kServer, row.server_policy));
    QuicExchange run;
    quic_handshake(run, *client_config, *server_config);
    EXPECT_EQ(run.client.established && run.server.established, row.accepted);
    EXPECT_EQ(run.client.peer_close_code, row.client_sees);
    EXPECT_EQ(run.server.peer_close_code, row.server_sees);
    if (row.accepted) {
      EXPECT_EQ(run.client.tls->peer_certificates(), Chain{spki_of(kServer)});
      EXPECT_EQ(run.server.tls->peer_certificates(), Chain{spki_of(kClient)});
    }
    for (const QuicPeer* refuser : {&run.client, &run.server}) {
      // ngtcp2 itself only knows bad_certificate for a refusal by the verifier.
      if (refuser->tls->wanted_alert() != 0) {
        EXPECT_EQ(refuser->read_error, NGTCP2_ERR_CRYPTO);
        EXPECT_EQ(refuser->tls_alert, kBadCertificate);
      }
    }
  }
}

// ---- the verifier and the resolver ----

TEST(RpkVerifier, JudgesChainsByEncodingThenPolicy) {
  const Bytes client = spki_of(kClient);
  Bytes wrong_header = client;
  wrong_header[8] = 0x71;  // Ed448's OID arc
  // One byte less than the 44-byte form, to show that the length is checked as well as the header.
  const Bytes short_key(client.begin(), client.end() - 1);
  const std::vector<PeerId> only_client{kClient->peer_id()};
  struct Row {
    const char* name;
    TrustPolicy policy;
    Chain chain;
    RpkVerifier::Verdict verdict;
  };
  using V = RpkVerifier::Verdict;
  // The rows also fix the order of the checks. Two entries are denied even if the first is
  // malformed, so the count comes before the encoding, and a wrong header gives BadEncoding even
  // with an empty list, so the encoding comes before the policy.
  const Row rows[] = {
      {"any, one good key", TrustPolicy::allow_any_rpk(), {client}, V::Accept},
      {"pinned to it", TrustPolicy::pinned(kClient->peer_id()), {client}, V::Accept},
      {"in the list", TrustPolicy::allow_list(only_client), {client}, V::Accept},
      {"pinned to another", TrustPolicy::pinned(kStranger->peer_id()), {client}, V::AccessDenied},
      {"empty list", TrustPolicy::allow_list({}), {client}, V::AccessDenied},
      {"no entry", TrustPolicy::allow_any_rpk(), {}, V::AccessDenied},
      {"two entries", TrustPolicy::allow_any_rpk(), {client, client}, V::AccessDenied},
      {"two entries, first malformed", TrustPolicy::allow_any_rpk(), {wrong_header, client}, V::AccessDenied},
      {"wrong header", TrustPolicy::allow_any_rpk(), {wrong_header}, V::BadEncoding},
      {"43 bytes", TrustPolicy::allow_any_rpk(), {short_key}, V::BadEncoding},
      // Encoding is judged before admission.
      {"wrong header, empty list", TrustPolicy::allow_list({}), {wrong_header}, V::BadEncoding},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RpkVerifier::create(row.policy)->verify_credential(row.chain), row.verdict);
  }
}

TEST(RpkVerifier, AdvertisesEd25519RawKeysOnly) {
  const auto verifier = RpkVerifier::create(TrustPolicy::allow_any_rpk());
  EXPECT_EQ(std::vector<std::uint16_t>(verifier->supported_schemes().begin(), verifier->supported_schemes().end()),
            std::vector<std::uint16_t>{0x0807});
  EXPECT_TRUE(verifier->requires_raw_public_keys());
  EXPECT_EQ(verifier->policy().kind(), TrustPolicy::Kind::AllowAnyRpk);
  const std::string text = verifier->diagnostic();
  // rfind with position 0 can only match at the start, so this is a prefix test. The text after
  // "provider: " is left open.
  EXPECT_EQ(text.rfind("RpkVerifier { policy: AllowAnyRpk, provider: ", 0), 0u) << text;
}

TEST(StaticRpkResolver, HandsOutTheIdentitysKey) {
  const StaticRpkResolver resolver(kServer->certified_key());
  // Compares the contents and not the addresses, so the resolver may return its own copy of the
  // key.
  EXPECT_TRUE(std::ranges::equal(resolver.spki_der(), kServer->spki_der()));
  EXPECT_TRUE(resolver.only_raw_public_keys());
  const auto signer = resolver.signer();
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->scheme(), 0x0807);
  EXPECT_EQ(resolver.diagnostic().rfind("StaticRpkResolver { key: Ed25519SigningKey", 0), 0u) << resolver.diagnostic();
}

// ---- configuration ----

TEST(QuicConfig, DefaultTransportParameters) {
  const auto params = take(QuicConfig{}.build_transport_config());
  EXPECT_EQ(params->idle_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(params->keep_alive_interval, std::chrono::milliseconds(5000));
  EXPECT_EQ(params->datagram_receive_buffer_size, std::size_t{65536});
  EXPECT_EQ(params->datagram_send_buffer_size, 1048576u);
  // A datagram frame size follows from the receive buffer but stops at 65535. The default buffer
  // of 65536 is one above that, so the limit applies here, while a buffer of 1000 bytes gives 1000
  // in the next test.
  EXPECT_EQ(params->max_datagram_frame_size, 65535u);
  EXPECT_EQ(params->max_streams_bidi, 256u);
  EXPECT_EQ(params->max_streams_uni, 256u);
  // Auto-tuning can only widen a window up to its maximum.
  EXPECT_GT(params->initial_max_data, 0u);
  EXPECT_LE(params->initial_max_data, params->max_window);
  for (std::uint64_t stream_window :
       {params->initial_max_stream_data_bidi_local, params->initial_max_stream_data_bidi_remote,
        params->initial_max_stream_data_uni}) {
    EXPECT_GT(stream_window, 0u);
    EXPECT_LE(stream_window, params->max_stream_window);
    // A stream window wider than the connection's window could never be used in full.
    EXPECT_LE(stream_window, params->initial_max_data);
  }
  EXPECT_LE(params->max_stream_window, params->max_window);
  EXPECT_EQ(params->congestion_control, NGTCP2_CC_ALGO_BBR);
  EXPECT_EQ(params->initial_rtt, std::chrono::milliseconds(333));
  EXPECT_TRUE(params->path_mtu_discovery);
  // QUIC requires each path to carry UDP payloads of 1200 bytes, so a smaller limit would not even
  // allow a handshake.
  EXPECT_GE(params->max_tx_udp_payload_size, 1200u);
  EXPECT_GE(params->max_udp_payload_size, params->max_tx_udp_payload_size);
  // Key updates well before AES-GCM's confidentiality limit of 2^23 packets.
  EXPECT_GT(params->key_update_packets, 0u);
  // 2^23 / 8 is 2^20, or 1048576 packets, which leaves a margin of eight before the limit.
  EXPECT_LE(params->key_update_packets, (std::uint64_t{1} << 23) / 8);
}

TEST(QuicConfig, TransportSettingsFollowTheConfig) {
  struct Row {
    const char* name;
    std::function<void(QuicConfig&)> change;
    std::function<void(const TransportParams&)> expect;
  };
  // Each row changes one setting of a default configuration and checks only what depends on it. An
  // optional that is reset means the feature is off, which for datagrams shows as a frame size of
  // 0.
  const Row rows[] = {
      {"no idle timeout", [](QuicConfig& c) { c.idle_timeout.reset(); },
       [](const TransportParams& p) { EXPECT_FALSE(p.idle_timeout); }},
      {"no keep-alive", [](QuicConfig& c) { c.keep_alive_interval.reset(); },
       [](const TransportParams& p) { EXPECT_FALSE(p.keep_alive_interval); }},
      {"datagrams not received", [](QuicConfig& c) { c.datagram_receive_buffer_size.reset(); },
       [](const TransportParams& p) { EXPECT_EQ(p.max_datagram_frame_size, 0u); }},
      {"small datagram buffer", [](QuicConfig& c) { c.datagram_receive_buffer_size = 1000; },
       [](const TransportParams& p) { EXPECT_EQ(p.max_datagram_frame_size, 1000u); }},
      {"stream limits widen",
       [](QuicConfig& c) {
         // The largest 32-bit count must arrive unchanged in the wider field, without turning
         // negative or being cut. A limit of 0 is valid too and means that the peer may open no
         // such stream.
         c.max_concurrent_bidi_streams = 0xffffffff;
         c.max_concurrent_uni_streams = 0;
       },
       [](const TransportParams& p) {
         EXPECT_EQ(p.max_streams_bidi, 0xffffffffu);
         EXPECT_EQ(p.max_streams_uni, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicConfig config;
    row.change(config);
    row.expect(*take(config.build_transport_config()));
  }
}

TEST(QuicConfig, RefusesUnusableSettings) {
  using std::chrono::milliseconds;
  struct Row {
    std::function<void(QuicConfig&)> change;
    std::string message;
  };
  // The two large timeouts fail for different reasons. 2^62 ms is the first value too big for a
  // QUIC variable-length integer, whose maximum is 2^62 - 1. 20000000000000 ms would fit there,
  // but times 1000000 it is 2 * 10^19 ns, more than 64 bits can hold.
  const Row rows[] = {
      {[](QuicConfig& c) { c.idle_timeout = milliseconds(-1); },
       "TLS configuration error: invalid max_idle_timeout: negative duration -1 ms"},
      {[](QuicConfig& c) { c.idle_timeout = milliseconds(std::int64_t{1} << 62); },
       "TLS configuration error: invalid max_idle_timeout: 4611686018427387904 ms does not fit a QUIC "
       "variable-length integer"},
      {[](QuicConfig& c) { c.idle_timeout = milliseconds(20'000'000'000'000); },
       "TLS configuration error: invalid max_idle_timeout: 20000000000000 ms overflows the transport's nanosecond "
       "clock"},
      {[](QuicConfig& c) { c.keep_alive_interval = milliseconds(0); },
       "TLS configuration error: invalid keep_alive_interval: zero interval"},
      {[](QuicConfig& c) { c.key_update_packets = 0; }, "TLS configuration error: invalid key_update_packets: zero"},
      {[](QuicConfig& c) { c.alpn = ""; }, "TLS configuration error: ALPN protocol must be 1 to 255 bytes, got 0"},
      {[](QuicConfig& c) { c.alpn = std::string(256, 'a'); },
       "TLS configuration error: ALPN protocol must be 1 to 255 bytes, got 256"},
      {[](QuicConfig& c) { c.alpn = std::string(32, 'a'); },
       "TLS configuration error: ALPN protocol of 32 bytes is longer than the TLS stack's limit of 31"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    QuicConfig config;
    row.change(config);
    // The ALPN is not part of the transport settings, so build_transport_config does not look at
    // it. For those rows only the client and server builders are expected to fail.
    const bool alpn_only = config.alpn != QuicConfig{}.alpn;
    if (!alpn_only) {
      const auto transport = config.build_transport_config();
      ASSERT_FALSE(transport.ok());
      EXPECT_EQ(transport.error().kind(), NorvaneQuicError::Kind::TlsConfig);
      EXPECT_EQ(transport.error().display(), row.message);
    }
    const auto client = config.build_client_config(kClient, TrustPolicy::allow_any_rpk());
    const auto server = config.build_server_config(kServer, TrustPolicy::allow_any_rpk());
    // These must stop the test, because error() may be asked only of a result that failed. Both
    // roles have to give the same message, so neither builder can skip a check the other makes.
    ASSERT_FALSE(client.ok());
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(client.error().display(), row.message);
    EXPECT_EQ(server.error().display(), row.message);
  }
}

TEST(QuicConfig, ConfigurationsCarryAlpnTransportAndPolicy) {
  // The client and the server get different policies, so a mix-up between the two configurations
  // would show in the kinds compared below.
  const TrustPolicy policy = TrustPolicy::pinned(kServer->peer_id());
  const QuicConfig config = config_with_alpn("x-test");
  const auto client = take(config.build_client_config(kClient, policy));
  const auto server = take(config.build_server_config(kServer, TrustPolicy::allow_any_rpk()));
  EXPECT_EQ(client->alpn(), "x-test");
  EXPECT_EQ(server->alpn(), "x-test");
  EXPECT_EQ(client->verifier().policy().kind(), TrustPolicy::Kind::Pinned);
  EXPECT_EQ(server->verifier().policy().kind(), TrustPolicy::Kind::AllowAnyRpk);
  EXPECT_EQ(client->transport_params().max_datagram_frame_size, 65535u);
  EXPECT_EQ(server->transport_params().idle_timeout, std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace nq
