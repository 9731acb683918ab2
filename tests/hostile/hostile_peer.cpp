/*
 * Drives one QUIC connection with ngtcp2 over a loopback UDP socket and lets a test replace the
 * plaintext of outgoing packets just before encryption, so altered packets still carry valid
 * protection. The encrypt callback finds the peer through a thread-local pointer that is set
 * around writes. A client is ready after client(), a server after server() and a successful
 * accept(); run_until() then alternates flush() and receive() until a condition holds. A failure
 * or close() sets closed_, after which the connection writes nothing but a final close packet, and
 * last_error_ keeps ngtcp2's code for a failure.
 */
#include "hostile/hostile_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace hostile {
namespace {

constexpr std::size_t kMaxPacket = 1452;
constexpr std::size_t kIdLength = 16;

// ngtcp2 measures loss, pacing and idle time between the timestamps it is given, so its calls here
// take them from this one clock.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        HostilePeer::Clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid;
  cid.datalen = length;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, cid.data, length);
  return cid;
}

// The two type bits count only in a long header, which has the top bit set. For example, 0xD3
// shifted right by 4 is 0x0D, whose low two bits are 1: ZeroRtt. Values 2 and 3 both become
// Handshake.
PacketKind kind_of(std::uint8_t first) {
  if ((first & 0x80) == 0) return PacketKind::OneRtt;
  switch ((first >> 4) & 0x03) {
    case 0:
      return PacketKind::Initial;
    case 1:
      return PacketKind::ZeroRtt;
    default:
      return PacketKind::Handshake;
  }
}

// The peer whose ngtcp2 call is running on this thread: ngtcp2's encrypt callback has no user data.
thread_local HostilePeer* writing = nullptr;

// Marks the peer for the length of one write and clears the mark on every way out. The destructor
// sets null rather than the former value, so scopes must not be nested.
struct Writing {
  explicit Writing(HostilePeer* peer) { writing = peer; }
  ~Writing() { writing = nullptr; }
};

}  // namespace

// The rewrite acts once, on the first Initial whose CRYPTO data starts at offset 0; Initials
// without it, such as a bare acknowledgement, pass and leave it waiting. A hello that does not
// parse is put back as it was, still followed by the extra frames. Later Initials, retransmissions
// included, go out unchanged.
Rewrite edit_first_initial(std::function<void(ClientHello&)> edit, Bytes frames) {
  return [edit = std::move(edit), frames = std::move(frames), done = false](PacketKind kind,
                                                                           std::span<std::uint8_t> payload) mutable {
    if (done || kind != PacketKind::Initial) return;
    const auto crypto = first_crypto(payload);
    if (!crypto || crypto->offset != 0) return;
    done = true;
    // The message is copied because the payload it came from is overwritten below.
    Bytes message(crypto->data.begin(), crypto->data.end());
    if (edit) {
      if (auto hello = ClientHello::parse(message)) {
        edit(*hello);
        message = hello->serialize();
      }
    }
    Bytes out;
    put_crypto(out, 0, message);
    if (out.size() > payload.size()) {  // cut the hello to what the packet holds
      // The excess and two more bytes are dropped: a frame 104 bytes too long costs the message
      // 106. The min keeps the new size from going below zero. The frame is then built again,
      // since its length field changes with the message.
      message.resize(message.size() - std::min(message.size(), out.size() - payload.size() + 2));
      out.clear();
      put_crypto(out, 0, message);
    }
    out.insert(out.end(), frames.begin(), frames.end());
    overwrite(payload, 0, out);
  };
}

// Waits for a packet of the wanted kind that has padding and writes the frames there, so the
// frames ngtcp2 put before the padding stay intact. It acts once; packets without padding do not
// use it up.
Rewrite into_padding(PacketKind wanted, Bytes frames) {
  return [wanted, frames = std::move(frames), done = false](PacketKind kind, std::span<std::uint8_t> payload) mutable {
    if (done || kind != wanted) return;
    const auto start = padding_start(payload);
    if (!start || *start >= payload.size()) return;
    done = true;
    overwrite(payload, *start, frames);
  };
}

struct HostilePeer::Callbacks {
  // The associated data is the packet header before header protection, so its first byte still
  // tells the packet's kind. The rewrite gets a span over a copy: it can change bytes but not the
  // length, which the header has already fixed. Without a marked peer, a rewrite or a header, the
  // plaintext is encrypted as it is.
  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce,
                     std::size_t nonce_length, const std::uint8_t* aad, std::size_t aad_length) {
    HostilePeer* self = writing;
    if (self == nullptr || !self->rewrite_ || aad_length == 0)
      return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, length, nonce, nonce_length, aad, aad_length);
    self->scratch_.assign(plaintext, plaintext + length);
    self->rewrite_(kind_of(aad[0]), self->scratch_);
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, self->scratch_.data(), length, nonce, nonce_length, aad,
                                    aad_length);
  }

  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
  }

  static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
    *cid = random_cid(length);
    (void)gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // Relies on the peer having been passed as user data when the connection was created.
  // Confirmation comes later than the completion that handshake_completed() reports.
  static int handshake_confirmed(ngtcp2_conn*, void* user) {
    static_cast<HostilePeer*>(user)->confirmed_ = true;
    return 0;
  }

  // Only the start differs by role: a server derives its Initial keys from the client's first
  // packet, while a client sends that packet and may have to answer a Retry. No callbacks for
  // received stream data or datagrams are set, so their contents are not delivered.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = encrypt;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = new_connection_id;
    cb.handshake_confirmed = handshake_confirmed;
    return cb;
  }

  // These are starting values; client() and accept() run the test's local_params hook afterwards,
  // so the hook has the last word.
  static void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 100;
    params.initial_max_data = 4 * 1024 * 1024;
    params.initial_max_stream_data_bidi_local = 1024 * 1024;
    params.initial_max_stream_data_bidi_remote = 1024 * 1024;
    params.initial_max_stream_data_uni = 1024 * 1024;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;
  }
};

HostilePeer::HostilePeer(Private, bool server, PeerOptions options) : server_(server), options_(std::move(options)) {
  if (!options_.identity) options_.identity = TlsIdentity::create(nullptr);
  open_socket();
}

// The connection is deleted in the body, while the TLS object it refers to, a member, still
// exists.
HostilePeer::~HostilePeer() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (fd_ >= 0) ::close(fd_);
}

// The socket does not block, which lets receive() read until nothing is left. getsockname writes
// the bound address back into local_, where port() and path() read it.
void HostilePeer::open_socket() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  local_.sin_family = AF_INET;
  local_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local_;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length) != 0)
    throw std::runtime_error("cannot open the hostile peer's socket");
}

std::uint16_t HostilePeer::port() const noexcept { return ntohs(local_.sin_port); }

// The path points into local_ and remote_ instead of copying them, so it must not outlive the
// peer, and remote_ must be set before it is used.
ngtcp2_path HostilePeer::path() const {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local_));
  p.local.addrlen = sizeof local_;
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote_));
  p.remote.addrlen = sizeof remote_;
  return p;
}

// Only prepares the connection; the first packet leaves with the first flush(). The heap object's
// address is given to ngtcp2 as user data and stays the same when the unique_ptr moves.
std::unique_ptr<HostilePeer> HostilePeer::client(std::uint16_t port, PeerOptions options) {
  auto peer = std::make_unique<HostilePeer>(Private{}, false, std::move(options));
  peer->remote_.sin_family = AF_INET;
  peer->remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer->remote_.sin_port = htons(port);
  peer->tls_ = std::make_unique<QuicTls>(TlsSetup{false, peer->options_.identity, peer->options_.params});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks::settings_and_params(settings, params);
  if (peer->options_.local_params) peer->options_.local_params(params);
  const ngtcp2_callbacks callbacks = Callbacks::table(false);
  // QUIC requires at least 8 bytes for the destination ID a client makes up for its first packet.
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(kIdLength);
  const ngtcp2_path path = peer->path();
  if (ngtcp2_conn_client_new(&peer->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                             nullptr, peer.get()) != 0)
    throw std::runtime_error("ngtcp2_conn_client_new failed");
  peer->tls_->attach(peer->conn_);
  ngtcp2_conn_set_tls_native_handle(peer->conn_, peer->tls_->native());
  return peer;
}

// Opens the socket only, so a test can hand port() to the dialing side before it calls accept().
// Until then conn_ is null and flush() returns false.
std::unique_ptr<HostilePeer> HostilePeer::server(PeerOptions options) {
  return std::make_unique<HostilePeer>(Private{}, true, std::move(options));
}

// Waits for a datagram that can open a connection and drops others until the limit. True means
// that a connection was created and given its first datagram; the handshake still has to be
// driven, and reading that datagram may already have failed.
bool HostilePeer::accept(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::array<std::uint8_t, 65536> buffer;
  while (Clock::now() < deadline) {
    pollfd readable{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(&readable, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) continue;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, buffer.data(), static_cast<std::size_t>(n)) != 0) continue;
    remote_ = from;
    tls_ = std::make_unique<QuicTls>(TlsSetup{true, options_.identity, options_.params});
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    Callbacks::settings_and_params(settings, params);
    // The client compares this with the destination ID it first used and gives up the handshake if
    // they differ.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, params.stateless_reset_token, sizeof params.stateless_reset_token);
    if (options_.local_params) options_.local_params(params);
    const ngtcp2_callbacks callbacks = Callbacks::table(true);
    const ngtcp2_cid scid = random_cid(kIdLength);
    const ngtcp2_path p = path();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &callbacks, &settings, &params, nullptr,
                               this) != 0)
      throw std::runtime_error("ngtcp2_conn_server_new failed");
    tls_->attach(conn_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
    read_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)));
    return true;
  }
  return false;
}

bool HostilePeer::send_datagram(std::span<const std::uint8_t> datagram) {
  return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&remote_),
                sizeof remote_) == static_cast<ssize_t>(datagram.size());
}

// Writes until ngtcp2 has nothing to send or holds back, at most 64 packets a call. A negative
// result is final: it sets closed_, and later calls return false at once.
bool HostilePeer::flush() {
  if (conn_ == nullptr || closed_) return false;
  std::array<std::uint8_t, kMaxPacket> buffer;
  for (int i = 0; i < 64; ++i) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ns();
    ngtcp2_ssize n;
    {
      Writing scope(this);
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buffer.data(), buffer.size(), ts);
    }
    if (n < 0) {
      closed_ = true;
      last_error_ = static_cast<int>(n);
      return false;
    }
    if (n == 0) break;
    send_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Tells the pacer when this burst went out, so that it can time the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, now_ns());
  return true;
}

// Needs a connection. Datagrams are counted even after the close. On an error the peer answers
// with a close packet, except when draining: then the other side has closed and nothing more may
// be sent.
bool HostilePeer::read_datagram(std::span<const std::uint8_t> datagram) {
  ++received_;
  if (closed_) return false;
  const ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, datagram.data(), datagram.size(), now_ns());
  if (rv == 0) return true;
  closed_ = true;
  last_error_ = rv;
  if (rv == NGTCP2_ERR_DRAINING) return false;
  // Say so, so that the other side does not wait for its idle timeout.
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  send_close(error);
  return false;
}

// No Writing scope is set here, so the close packet is encrypted without a rewrite. closed_ is not
// checked either, as the callers set it first.
void HostilePeer::send_close(const ngtcp2_connection_close_error& error) {
  std::array<std::uint8_t, kMaxPacket> buffer;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &error, now_ns());
  if (n > 0) send_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)));
}

void HostilePeer::close(std::uint64_t code) {
  if (conn_ == nullptr || closed_) return;
  closed_ = true;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error(&error, code, nullptr, 0);
  send_close(error);
}

// Does nothing before the expiry time. When a timer is due, ngtcp2 only updates its state; a
// retransmission that follows from it is written by the next flush(). An error here, such as the
// idle timeout, ends the connection.
bool HostilePeer::handle_timers() {
  if (conn_ == nullptr || closed_) return false;
  if (ngtcp2_conn_get_expiry(conn_) > now_ns()) return true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == 0) return true;
  closed_ = true;
  last_error_ = rv;
  return false;
}

// Waits once, up to the limit, then reads all that is queued. Timers are handled even if nothing
// came, so repeated calls keep loss recovery going on a silent path. The result says only whether
// a datagram arrived, not whether it was accepted.
bool HostilePeer::receive(std::chrono::milliseconds limit) {
  std::array<std::uint8_t, 65536> buffer;
  pollfd p{fd_, POLLIN, 0};
  bool any = false;
  if (poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    for (;;) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0) break;
      any = true;
      if (conn_ != nullptr) read_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  handle_timers();
  return any;
}

// The condition is tested after sending and again after receiving, and once more when the
// connection has closed or time is up, so a close can itself be what the test waits for. The short
// wait bounds how late a timer runs.
bool HostilePeer::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    flush();
    if (done()) return true;
    receive(std::chrono::milliseconds(5));
    if (done()) return true;
    if (closed_) return done();
  }
  return done();
}

Bytes HostilePeer::destination_id() const {
  const ngtcp2_cid* cid = ngtcp2_conn_get_dcid(conn_);
  return Bytes(cid->data, cid->data + cid->datalen);
}

bool HostilePeer::handshake_completed() const {
  return conn_ != nullptr && ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

// Gives a value only if reading failed because the other side closed. After a local error, an idle
// timeout or this peer's own close() it is empty.
std::optional<ngtcp2_connection_close_error> HostilePeer::peer_close() const {
  if (conn_ == nullptr || last_error_ != NGTCP2_ERR_DRAINING) return std::nullopt;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  return error;
}

// Has ngtcp2 write a datagram as a carrier and overwrites the start of that packet's payload with
// the given frames. ngtcp2 does not retransmit datagrams, so the frames go out once. True means
// the carrier was handed to the socket, not that it arrived.
bool HostilePeer::send_1rtt(std::span<const std::uint8_t> frames) {
  if (conn_ == nullptr || closed_ || !handshake_completed()) return false;
  flush();  // what is pending goes first, so that the next packet carries the datagram
  bool injected = false;
  Bytes wanted(frames.begin(), frames.end());
  Rewrite previous = std::move(rewrite_);
  // Captures locals by reference, so the former rewrite must be back in place before this function
  // returns.
  rewrite_ = [&](PacketKind kind, std::span<std::uint8_t> payload) {
    if (injected || kind != PacketKind::OneRtt || payload.size() < wanted.size()) return;
    injected = true;
    overwrite(payload, 0, wanted);
  };
  // At least as long as the frames, so a packet that holds the datagram has room for them. Zero is
  // QUIC's PADDING type, so filler bytes left behind them read as padding.
  const Bytes filler(std::max<std::size_t>(frames.size(), 1), 0);
  std::array<std::uint8_t, kMaxPacket> buffer;
  bool sent = false;
  // A write refused for now (0: the pacer or the congestion window holds it) waits for the
  // server's acknowledgements or the pacing slot; other packets than the carrier are retried too.
  for (int attempt = 0; attempt < 32 && !sent; ++attempt) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_vec vec{const_cast<std::uint8_t*>(filler.data()), filler.size()};
    int accepted = 0;
    ngtcp2_ssize n;
    {
      Writing scope(this);
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, now_ns());
    }
    if (n < 0) break;
    if (n == 0) {
      receive(std::chrono::milliseconds(2));
      if (closed_) break;
      continue;
    }
    send_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)));
    // A packet that was written without the frames leaves this false, and the loop tries again.
    sent = injected;
  }
  rewrite_ = std::move(previous);
  ngtcp2_conn_update_pkt_tx_time(conn_, now_ns());
  return sent;
}

}  // namespace hostile
