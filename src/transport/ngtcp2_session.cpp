#include "transport/ngtcp2_session.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>

#include "config/limits.hpp"
#include "tls/tls_session.hpp"

namespace nq::transport {

Timestamp now_timestamp() noexcept {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// Stream data of one packet comes from at most this many caller buffers.
constexpr std::size_t kMaxPieces = 16;

static_assert(PathSizeGuard::kFloor == NGTCP2_MAX_UDP_PAYLOAD_SIZE);
// Short-header packet overhead besides the destination ID (first byte, longest packet number,
// AEAD tag) and a DATAGRAM frame's type and longest length: what a datagram's packet needs at least.
constexpr std::size_t kDatagramPacketOverhead = 1 + 4 + 16 + 1 + 8;
// Ethernet's MTU: ngtcp2's own probes cover paths up to it.
constexpr std::size_t kEthernetMtu = 1500;
// The longest a ping waits while datagram packets are unsettled.
constexpr std::uint64_t kLongestQuickKeepAlive = 2 * NGTCP2_SECONDS;

ngtcp2_path path_of(const SocketAddress& local, const SocketAddress& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = local.length;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = remote.length;
  return path;
}

void copy_remote(const ngtcp2_path_storage& storage, SocketAddress& remote) {
  const ngtcp2_addr& addr = storage.path.remote;
  if (addr.addrlen == 0 || addr.addrlen > sizeof remote.storage) return;
  std::memcpy(&remote.storage, addr.addr, addr.addrlen);
  remote.length = addr.addrlen;
}

ngtcp2_cid cid_of(const ConnectionId& id) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, id.data(), id.size());
  return cid;
}

std::uint64_t to_nanoseconds(std::chrono::milliseconds value) {
  return static_cast<std::uint64_t>(value.count()) * NGTCP2_MILLISECONDS;
}

// ngtcp2 0.12.1 answers a peer's STOP_SENDING by resetting the stream itself and tells the
// application nothing until the stream closes, which for a bidirectional stream can be much later.
// So the decrypted payload of each 1-RTT packet is scanned for STOP_SENDING frames; what it finds
// may name any stream, so the receiver acts only on streams within its limits. The decrypt callback
// carries no user data: the session being read on this thread is found through this pointer, set
// only for the duration of Ngtcp2Session::read.
thread_local Ngtcp2Session* session_reading = nullptr;

class FrameScanner {
 public:
  explicit FrameScanner(std::span<const std::uint8_t> payload) : p_(payload.data()), n_(payload.size()) {}

  // Calls on_stop(stream, code) for every STOP_SENDING frame; stops at anything it cannot parse.
  template <class OnStop>
  void scan(OnStop&& on_stop) {
    std::uint64_t a = 0, b = 0, c = 0;
    while (i_ < n_) {
      std::uint64_t type = 0;
      if (!varint(type)) return;
      switch (type) {
        case 0x00:  // PADDING
        case 0x01:  // PING
        case 0x1e:  // HANDSHAKE_DONE
          break;
        case 0x02:  // ACK
        case 0x03: {
          std::uint64_t ranges = 0;
          if (!varint(a) || !varint(b) || !varint(ranges) || !varint(c)) return;
          for (std::uint64_t r = 0; r < ranges; ++r)
            if (!varint(a) || !varint(b)) return;
          if (type == 0x03 && (!varint(a) || !varint(b) || !varint(c))) return;
          break;
        }
        case 0x04:  // RESET_STREAM
          if (!varint(a) || !varint(b) || !varint(c)) return;
          break;
        case 0x05:  // STOP_SENDING
          if (!varint(a) || !varint(b)) return;
          on_stop(static_cast<std::int64_t>(a), b);
          break;
        case 0x06:  // CRYPTO
          if (!varint(a) || !varint(b) || !skip(b)) return;
          break;
        case 0x07:  // NEW_TOKEN
          if (!varint(a) || !skip(a)) return;
          break;
        case 0x10:  // MAX_DATA
        case 0x12:  // MAX_STREAMS
        case 0x13:
        case 0x14:  // DATA_BLOCKED
        case 0x16:  // STREAMS_BLOCKED
        case 0x17:
        case 0x19:  // RETIRE_CONNECTION_ID
          if (!varint(a)) return;
          break;
        case 0x11:  // MAX_STREAM_DATA
        case 0x15:  // STREAM_DATA_BLOCKED
          if (!varint(a) || !varint(b)) return;
          break;
        case 0x18: {  // NEW_CONNECTION_ID
          if (!varint(a) || !varint(b) || i_ >= n_) return;
          const std::uint64_t length = p_[i_++];
          if (!skip(length + 16)) return;
          break;
        }
        case 0x1a:  // PATH_CHALLENGE
        case 0x1b:  // PATH_RESPONSE
          if (!skip(8)) return;
          break;
        case 0x1c:  // CONNECTION_CLOSE
          if (!varint(a) || !varint(b) || !varint(c) || !skip(c)) return;
          break;
        case 0x1d:
          if (!varint(a) || !varint(c) || !skip(c)) return;
          break;
        case 0x31:  // DATAGRAM with length
          if (!varint(a) || !skip(a)) return;
          break;
        default:
          if (type >= 0x08 && type <= 0x0f) {  // STREAM
            if (!varint(a)) return;
            if ((type & 0x04) != 0 && !varint(b)) return;
            if ((type & 0x02) == 0) return;  // runs to the end of the packet
            if (!varint(c) || !skip(c)) return;
            break;
          }
          return;  // DATAGRAM without length (the rest), or a frame we do not know
      }
    }
  }

 private:
  bool varint(std::uint64_t& value) {
    if (i_ >= n_) return false;
    const std::size_t length = std::size_t{1} << (p_[i_] >> 6);
    if (length > n_ - i_) return false;
    value = p_[i_] & 0x3f;
    for (std::size_t k = 1; k < length; ++k) value = (value << 8) | p_[i_ + k];
    i_ += length;
    return true;
  }
  bool skip(std::uint64_t length) {
    if (length > n_ - i_) return false;
    i_ += static_cast<std::size_t>(length);
    return true;
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace

// ngtcp2's callbacks; `user` is always the Ngtcp2Session. Nothing thrown here reaches ngtcp2.
struct SessionCallbacks {
  template <class F>
  static int guarded(void* user, F&& f) noexcept {
    try {
      f(static_cast<Ngtcp2Session*>(user)->events_);
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertext_length, const std::uint8_t* nonce,
                     std::size_t nonce_length, const std::uint8_t* aad, std::size_t aad_length) {
    const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertext_length, nonce, nonce_length,
                                            aad, aad_length);
    Ngtcp2Session* session = session_reading;
    if (rv != 0 || session == nullptr || ciphertext_length < aead->max_overhead) return rv;
    // Only 1-RTT packets (a short header: the first byte of the AAD has its top bit clear) once the
    // handshake is complete: Initial keys derive from a connection ID anyone can read, and until the
    // handshake completes the peer has not proven who it is.
    if (aad_length == 0 || (aad[0] & 0x80) != 0 || !ngtcp2_conn_get_handshake_completed(session->conn_.get()))
      return rv;
    return guarded(session, [&](SessionEvents& e) {
      FrameScanner(std::span(dest, ciphertext_length - aead->max_overhead))
          .scan([&](std::int64_t id, std::uint64_t code) { e.on_stream_stop_sending(id, code); });
    });
  }

  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* ctx) noexcept {
    if (ctx != nullptr && ctx->native_handle != nullptr) {
      static_cast<ProtocolRandom*>(ctx->native_handle)->fill(std::span(dest, length));
      return;
    }
    // GnuTLS's nonce generator does not fail once the library is initialised.
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
  }

  static int handshake_completed(ngtcp2_conn* conn, void* user) {
    static_cast<Ngtcp2Session*>(user)->fit_keep_alive_to_idle_timeout();
    // ngtcp2 tells a server only this: its handshake is confirmed as it completes.
    if (ngtcp2_conn_is_server(conn) != 0) {
      static_cast<Ngtcp2Session*>(user)->unconfirmed_until_ = kNoExpiry;
      allow_key_updates(conn, user);
    }
    return guarded(user, [](SessionEvents& e) { e.on_handshake_completed(); });
  }
  static int handshake_confirmed(ngtcp2_conn* conn, void* user) {
    static_cast<Ngtcp2Session*>(user)->unconfirmed_until_ = kNoExpiry;
    allow_key_updates(conn, user);
    return guarded(user, [](SessionEvents& e) { e.on_handshake_confirmed(); });
  }
  // Key updates are allowed once the handshake is confirmed; the interval is kept well below the
  // confidentiality limit of the suite that was negotiated.
  static void allow_key_updates(ngtcp2_conn* conn, void* user) {
    auto* session = static_cast<Ngtcp2Session*>(user);
    const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
    std::uint64_t packets = session->key_update_interval_wanted_;
    if (ctx != nullptr && ctx->max_encryption != 0)
      packets = std::min(packets, std::max<std::uint64_t>(ctx->max_encryption / 8, 1));
    session->key_update_packets_ = packets;
  }
  // Whoever started it, a key update gives this side a fresh sending key.
  static int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                        ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                        std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                        const std::uint8_t* current_tx_secret, std::size_t secretlen, void* user) {
    const int rv = ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                               current_rx_secret, current_tx_secret, secretlen, user);
    if (rv == 0) static_cast<Ngtcp2Session*>(user)->packets_under_key_ = 0;
    return rv;
  }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    static_cast<Ngtcp2Session*>(user)->note_peer_stream(id);
    return guarded(user, [&](SessionEvents& e) { e.on_remote_stream(id); });
  }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user, void*) {
    static_cast<Ngtcp2Session*>(user)->note_peer_stream(id);
    return guarded(user, [&](SessionEvents& e) {
      e.on_stream_data(id, std::span(data, length), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    });
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                                      void* user, void*) {
    auto* session = static_cast<Ngtcp2Session*>(user);
    if (session->path_size_.trying()) session->path_size_.on_stream_acked(session->now_, session->pto());
    return guarded(user, [&](SessionEvents& e) { e.on_stream_acked(id, offset, length); });
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    return guarded(user, [&](SessionEvents& e) {
      e.on_stream_closed(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 ? std::optional(code)
                                                                                        : std::nullopt);
    });
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    static_cast<Ngtcp2Session*>(user)->note_peer_stream(id);
    return guarded(user, [&](SessionEvents& e) { e.on_stream_reset(id, code); });
  }
  static int extend_max_remote_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user) {
    static_cast<Ngtcp2Session*>(user)->raise_peer_stream_limit(true, max_streams);
    return 0;
  }
  static int extend_max_remote_streams_uni(ngtcp2_conn*, std::uint64_t max_streams, void* user) {
    static_cast<Ngtcp2Session*>(user)->raise_peer_stream_limit(false, max_streams);
    return 0;
  }
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
    return guarded(user, [](SessionEvents& e) { e.on_local_streams_extended(true); });
  }
  static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user) {
    return guarded(user, [](SessionEvents& e) { e.on_local_streams_extended(false); });
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user) {
    return guarded(user, [&](SessionEvents& e) { e.on_datagram(std::span(data, length)); });
  }
  static int ack_datagram(ngtcp2_conn*, std::uint64_t tag, void* user) {
    auto* session = static_cast<Ngtcp2Session*>(user);
    session->note_datagram_settled();
    if (session->guarded_) session->path_size_.on_datagram_acked(tag, session->now_, session->pto());
    return 0;
  }
  static int lost_datagram(ngtcp2_conn* conn, std::uint64_t tag, void* user) {
    auto* session = static_cast<Ngtcp2Session*>(user);
    session->note_datagram_settled();
    if (session->guarded_) {
      session->path_size_.on_datagram_lost(tag, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), session->now_,
                                           session->pto());
    }
    return 0;
  }
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    return guarded(user, [](SessionEvents& e) { e.on_stateless_reset(); });
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t, void* user) {
    return guarded(user, [&](SessionEvents& e) {
      StatelessResetToken reset{};
      const ConnectionId id = e.make_connection_id(reset);
      ngtcp2_cid_init(cid, id.data(), id.size());
      std::memcpy(token, reset.data(), reset.size());
    });
  }
  static int dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                         void* user) {
    if (token == nullptr) return 0;
    return guarded(user, [&](SessionEvents& e) {
      StatelessResetToken reset{};
      std::memcpy(reset.data(), token, reset.size());
      e.on_peer_reset_token(reset, type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE);
    });
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return guarded(user, [&](SessionEvents& e) {
      e.on_connection_id_retired(ConnectionId(std::span(cid->data, cid->datalen)));
    });
  }

  // Once the handshake is over the TLS session is released (see forget_tls); later CRYPTO data can
  // only be post-handshake messages such as session tickets, which this side does not use.
  static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t length, void* user) {
    if (ngtcp2_conn_get_tls_native_handle(conn) == nullptr) return 0;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, length, user);
  }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = recv_crypto_data;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = decrypt;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = update_key;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.extend_max_local_streams_uni = extend_max_local_streams_uni;
    cb.extend_max_remote_streams_bidi = extend_max_remote_streams_bidi;
    cb.extend_max_remote_streams_uni = extend_max_remote_streams_uni;
    cb.recv_datagram = recv_datagram;
    cb.ack_datagram = ack_datagram;
    cb.lost_datagram = lost_datagram;
    cb.recv_stateless_reset = recv_stateless_reset;
    cb.dcid_status = dcid_status;
    return cb;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Ngtcp2Session*>(ref->user_data)->conn_.get();
  }
};

void Ngtcp2Session::ConnDeleter::operator()(ngtcp2_conn* conn) const noexcept { ngtcp2_conn_del(conn); }

Ngtcp2Session::Ngtcp2Session(Private, SessionEvents& events) : events_(events) {}

Ngtcp2Session::~Ngtcp2Session() = default;

Result<std::unique_ptr<Ngtcp2Session>> Ngtcp2Session::create(const Setup& setup) {
  const TransportParams& p = *setup.params;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = setup.now;
  // Every packet's acknowledgement is due at once. ngtcp2 puts an acknowledgement into a packet
  // only once it is due, so a reply written within its delay (an eighth of the round trip) would
  // leave without it and an acknowledgement alone would follow. When to acknowledge is the
  // connection's choice instead: at once, or with the reply a lone packet is likely to bring
  // (see AckHold).
  settings.ack_thresh = 1;
  settings.rand_ctx.native_handle = setup.random;
  settings.cc_algo = p.congestion_control;
  settings.initial_rtt = to_nanoseconds(p.initial_rtt);
  if (p.max_tx_udp_payload_size != 0) settings.max_tx_udp_payload_size = p.max_tx_udp_payload_size;
  if (p.max_window != 0) settings.max_window = p.max_window;
  if (p.max_stream_window != 0) settings.max_stream_window = p.max_stream_window;
  settings.no_pmtud = p.path_mtu_discovery ? 0 : 1;
  if (setup.known_path_payload != 0) {
    // Packets of the path's full size once the handshake is done (the caller sizes each packet by
    // the buffer it gives); each carries its fixed costs (framing, AEAD setup, a system call share)
    // for many more bytes. Nothing is left to discover on such a path.
    settings.max_tx_udp_payload_size = setup.known_path_payload;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  // A first hop wider than Ethernet's 1500 bytes (a jumbo-frame link): ngtcp2 0.12's probes stop at
  // 1444 bytes, so once the handshake is done packets take the first hop's size at once, and the
  // guard brings them down to what the rest of the path carries when they are lost.
  const std::size_t ethernet_payload = kEthernetMtu - (setup.remote.carries_v4() ? 28 : 48);
  const bool wide = setup.known_path_payload == 0 && p.path_mtu_discovery &&
                    setup.first_hop_payload > ethernet_payload;
  if (wide) {
    settings.max_tx_udp_payload_size = setup.first_hop_payload;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
  params.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
  params.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
  params.initial_max_data = p.initial_max_data;
  params.initial_max_streams_bidi = p.max_streams_bidi;
  params.initial_max_streams_uni = p.max_streams_uni;
  params.max_idle_timeout = p.idle_timeout ? to_nanoseconds(*p.idle_timeout) : 0;
  if (p.max_udp_payload_size != 0) params.max_udp_payload_size = p.max_udp_payload_size;
  params.max_datagram_frame_size = p.max_datagram_frame_size;
  if (setup.server) {
    params.original_dcid = cid_of(setup.original_dcid);
    if (setup.retry_scid) {
      // The client checks both against the Retry it followed; the token marks its address as proven.
      params.retry_scid = cid_of(*setup.retry_scid);
      params.retry_scid_present = 1;
      settings.token.base = const_cast<std::uint8_t*>(setup.token.data());
      settings.token.len = setup.token.size();
    }
    params.stateless_reset_token_present = 1;
    std::memcpy(params.stateless_reset_token, setup.reset_token.data(), setup.reset_token.size());
  }

  auto session = std::make_unique<Ngtcp2Session>(Private{}, *setup.events);
  session->peer_streams_bidi_ = p.max_streams_bidi;
  session->peer_streams_uni_ = p.max_streams_uni;
  const ngtcp2_callbacks callbacks = SessionCallbacks::table(setup.server);
  const ngtcp2_cid dcid = cid_of(setup.dcid);
  const ngtcp2_cid scid = cid_of(setup.scid);
  const ngtcp2_path path = path_of(setup.local, setup.remote);
  ngtcp2_conn* raw = nullptr;
  const int rv = setup.server ? ngtcp2_conn_server_new(&raw, &dcid, &scid, &path, setup.version, &callbacks,
                                                       &settings, &params, nullptr, session.get())
                              : ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, setup.version, &callbacks,
                                                       &settings, &params, nullptr, session.get());
  if (rv != 0) return NorvaneQuicError::connect(std::string("cannot create the connection: ") + ngtcp2_strerror(rv));
  session->conn_.reset(raw);
  session->guarded_ = settings.no_pmtud == 0 || wide;
  session->wide_first_hop_ = wide;
  session->unconfirmed_until_ = setup.now + settings.handshake_timeout;
  session->path_size_ = PathSizeGuard(!setup.remote.carries_v4());
  if (p.key_update_packets != 0) session->key_update_interval_wanted_ = p.key_update_packets;

  ngtcp2_crypto_conn_ref* ref = setup.tls->conn_ref();
  ref->get_conn = SessionCallbacks::get_conn;
  ref->user_data = session.get();
  ngtcp2_conn_set_tls_native_handle(raw, setup.tls->native());
  if (p.keep_alive_interval) session->keep_alive_ = to_nanoseconds(*p.keep_alive_interval);
  session->local_idle_timeout_ = params.max_idle_timeout;
  ngtcp2_conn_set_keep_alive_timeout(raw, session->keep_alive_);
  return session;
}

Ngtcp2Session::ReadOutcome Ngtcp2Session::read(const SocketAddress& local, const SocketAddress& remote,
                                               std::span<const std::uint8_t> packet, Timestamp now) {
  const ngtcp2_path path = path_of(local, remote);
  ngtcp2_pkt_info info{};
  session_reading = this;
  now_ = now;
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, packet.data(), packet.size(), now);
  session_reading = nullptr;
  switch (rv) {
    case 0:
      return {ReadStatus::Ok, 0};
    case NGTCP2_ERR_DRAINING:
      return {ReadStatus::Draining, rv};
    case NGTCP2_ERR_CRYPTO:
      return {ReadStatus::TlsFailure, rv};
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      return {ReadStatus::VersionMismatch, rv};
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_CLOSING:
      return {ReadStatus::Drop, rv};
    default:
      return {ReadStatus::Failed, rv};
  }
}

Ngtcp2Session::WriteOutcome Ngtcp2Session::write_stream(std::span<std::uint8_t> out, SocketAddress& remote,
                                                        std::int64_t stream, std::span<const DataPiece> data,
                                                        bool fin, bool more, Timestamp now) {
  std::array<ngtcp2_vec, kMaxPieces> vecs;
  const std::size_t count = std::min(data.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i) {
    vecs[i].base = const_cast<std::uint8_t*>(data[i].base);
    vecs[i].len = data[i].length;
  }
  // Only the whole of the given data may carry the stream's end.
  if (count < data.size()) fin = false;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  ngtcp2_ssize consumed = -1;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_.get(), &storage.path, &info, out.data(), out.size(),
                                                   &consumed, flags, stream, vecs.data(), count, now);
  if (n > 0) {
    copy_remote(storage, remote);
    count_packet_sent(now);
    return {WriteStatus::Packet, static_cast<std::size_t>(n), consumed, 0};
  }
  switch (n) {
    case 0:
      return {WriteStatus::Nothing, 0, -1, 0};
    case NGTCP2_ERR_WRITE_MORE:
      return {WriteStatus::More, 0, consumed, 0};
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      return {WriteStatus::StreamBlocked, 0, -1, 0};
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      return {WriteStatus::StreamClosed, 0, -1, 0};
    default:
      return {WriteStatus::Failed, 0, -1, static_cast<int>(n)};
  }
}

Ngtcp2Session::WriteOutcome Ngtcp2Session::write_datagram(std::span<std::uint8_t> out, SocketAddress& remote,
                                                          std::span<const std::uint8_t> data, bool more,
                                                          Timestamp now) {
  ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()), data.size()};
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  // Lost datagram packets hold their share of the congestion window until a later packet is
  // acknowledged; one that filled it would leave no room for the ping that brings that.
  if (ngtcp2_conn_get_cwnd_left(conn_.get()) <= out.size()) return {WriteStatus::Nothing, 0, 0, 0};
  int accepted = 0;
  const std::uint32_t flags = more ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
  const std::uint64_t tag = path_size_.datagram_tag(data.size() + destination_id_length() + kDatagramPacketOverhead);
  // ngtcp2 asserts on a zero-length piece: an empty datagram is passed as no piece at all.
  const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_.get(), &storage.path, &info, out.data(), out.size(),
                                                     &accepted, flags, tag, &vec, data.empty() ? 0 : 1, now);
  if (n > 0) {
    copy_remote(storage, remote);
    count_packet_sent(now);
    if (accepted != 0) note_datagram_sent(now);
    return {WriteStatus::Packet, static_cast<std::size_t>(n), accepted != 0 ? 1 : 0, 0};
  }
  switch (n) {
    case 0:
      return {WriteStatus::Nothing, 0, 0, 0};
    case NGTCP2_ERR_WRITE_MORE:
      note_datagram_sent(now);
      return {WriteStatus::More, 0, 1, 0};
    case NGTCP2_ERR_INVALID_STATE:
    case NGTCP2_ERR_INVALID_ARGUMENT:
      return {WriteStatus::StreamClosed, 0, 0, 0};  // the peer takes no such datagram
    default:
      return {WriteStatus::Failed, 0, 0, static_cast<int>(n)};
  }
}

void Ngtcp2Session::note_datagram_sent(Timestamp now) {
  if (datagrams_unsettled_++ != 0 || quick_keep_alive_ != 0) return;
  quick_keep_alive_base_ = pto();
  set_quick_keep_alive(quick_keep_alive_base_, now);
}

// Runs within ngtcp2 calls (now_ is theirs). An answer restarts the back-off.
void Ngtcp2Session::note_datagram_settled() {
  if (datagrams_unsettled_ > 0) --datagrams_unsettled_;  // a late acknowledgement after a loss settles twice
  if (quick_keep_alive_ == 0) return;
  if (datagrams_unsettled_ == 0) {
    quick_keep_alive_ = 0;
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), keep_alive_);
  } else if (quick_keep_alive_ != quick_keep_alive_base_) {
    set_quick_keep_alive(quick_keep_alive_base_, now_);
  } else {
    quick_keep_alive_since_ = now_;
  }
}

// Pings that go unanswered come less often, as probe timeouts do: a peer that is gone is the idle
// timeout's to report.
void Ngtcp2Session::back_off_quick_keep_alive(Timestamp now) {
  if (quick_keep_alive_ == 0 || now < quick_keep_alive_since_ + quick_keep_alive_) return;
  set_quick_keep_alive(std::min(quick_keep_alive_ * 2, kLongestQuickKeepAlive), now);
}

// A keep-alive is there so that a quiet, healthy connection never reaches the idle timeout: it
// comes at least twice within the timeout the two sides agreed on (the smaller of theirs), even
// when the peer's is shorter than the interval configured here; but never more often than the
// floor, which the peer's advertised timeout cannot push below.
void Ngtcp2Session::fit_keep_alive_to_idle_timeout() {
  if (keep_alive_ == 0) return;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
  std::uint64_t idle = local_idle_timeout_;
  if (remote != nullptr && remote->max_idle_timeout != 0)
    idle = idle == 0 ? remote->max_idle_timeout : std::min(idle, remote->max_idle_timeout);
  const std::uint64_t fitted = std::max<std::uint64_t>(idle / 2, limits::keep_alive_floor_ms * NGTCP2_MILLISECONDS);
  if (idle == 0 || fitted >= keep_alive_) return;
  keep_alive_ = fitted;
  if (quick_keep_alive_ == 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), keep_alive_);
  } else {
    quick_keep_alive_ = std::min(quick_keep_alive_, keep_alive_);
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), quick_keep_alive_);
  }
}

void Ngtcp2Session::set_quick_keep_alive(std::uint64_t interval, Timestamp now) {
  quick_keep_alive_ = keep_alive_ != 0 ? std::min(keep_alive_, interval) : interval;
  quick_keep_alive_since_ = now;
  ngtcp2_conn_set_keep_alive_timeout(conn_.get(), quick_keep_alive_);
}

void Ngtcp2Session::count_packet_sent(Timestamp now) {
  if (++packets_under_key_ < key_update_packets_) return;
  // Refused while the previous update is unconfirmed or younger than three probe timeouts: the
  // next packet tries again, long before the confidentiality limit.
  if (ngtcp2_conn_initiate_key_update(conn_.get(), now) == 0) packets_under_key_ = 0;
}

void Ngtcp2Session::update_tx_time(Timestamp now) { ngtcp2_conn_update_pkt_tx_time(conn_.get(), now); }

namespace {

// Bytes written, 0 when there is nothing to write, or ngtcp2's (negative) error.
ngtcp2_ssize write_close(ngtcp2_conn* conn, std::span<std::uint8_t> out, const ngtcp2_connection_close_error& error,
                         Timestamp now) {
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  return ngtcp2_conn_write_connection_close(conn, &storage.path, &info, out.data(), out.size(), &error, now);
}

std::size_t written(ngtcp2_ssize n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

std::span<const std::uint8_t> wire_close_reason(std::span<const std::uint8_t> reason) noexcept {
  if (reason.size() <= limits::close_reason_bytes) return reason;
  std::size_t length = limits::close_reason_bytes;
  // Never end inside a UTF-8 sequence: back off over continuation bytes to the start of the
  // character that does not fit.
  while (length > 0 && (reason[length] & 0xc0) == 0x80) --length;
  return reason.first(length);
}

std::size_t Ngtcp2Session::write_application_close(std::span<std::uint8_t> out, std::uint64_t code,
                                                   std::span<const std::uint8_t> reason, Timestamp now) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  reason = wire_close_reason(reason);
  ngtcp2_connection_close_error_set_application_error(&error, code, reason.data(), reason.size());
  const ngtcp2_ssize n = write_close(conn_.get(), out, error, now);
  if (n >= 0 || reason.empty()) return written(n);
  // A reason that does not fit the packet must not cost the peer the code: send it without one.
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  return written(write_close(conn_.get(), out, error, now));
}

std::size_t Ngtcp2Session::write_alert_close(std::span<std::uint8_t> out, std::uint8_t alert, Timestamp now) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  return written(write_close(conn_.get(), out, error, now));
}

std::size_t Ngtcp2Session::write_error_close(std::span<std::uint8_t> out, int liberr, Timestamp now) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  return written(write_close(conn_.get(), out, error, now));
}

Ngtcp2Session::ExpiryOutcome Ngtcp2Session::handle_expiry(Timestamp now) {
  now_ = now;
  // ngtcp2's handshake timer stops once TLS is done, but a client's handshake ends only with the
  // server's HANDSHAKE_DONE: one that never comes (no idle timeout, say) would leave it waiting for
  // ever. The whole handshake gets ngtcp2's handshake timeout.
  if (now >= unconfirmed_until_) return {ExpiryStatus::HandshakeTimeout, NGTCP2_ERR_HANDSHAKE_TIMEOUT};
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
  switch (rv) {
    case 0:
      back_off_quick_keep_alive(now);
      if (guarded_) {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
        const std::size_t discovered = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get());
        // A packet lost at a narrower hop may have brought an ICMP "too big" the kernel kept: each
        // new probe timeout, and each try of the full size again, asks the routing once more.
        if (wide_first_hop_ && (stat.pto_count > first_hop_ptos_ || now >= path_size_.hold_end()))
          path_size_.set_first_hop(events_.first_hop_payload(), discovered, now, pto());
        first_hop_ptos_ = stat.pto_count;
        path_size_.on_timer(discovered, stat.pto_count, now, pto());
      }
      return {ExpiryStatus::Ok, 0};
    case NGTCP2_ERR_IDLE_CLOSE:
      return {ExpiryStatus::IdleTimeout, rv};
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return {ExpiryStatus::HandshakeTimeout, rv};
    default:
      return {ExpiryStatus::Failed, rv};
  }
}

Timestamp Ngtcp2Session::expiry() const {
  return std::min({ngtcp2_conn_get_expiry(conn_.get()), path_size_.hold_end(), unconfirmed_until_});
}
std::uint64_t Ngtcp2Session::pto() const { return ngtcp2_conn_get_pto(conn_.get()); }
bool Ngtcp2Session::nothing_in_flight() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return stat.bytes_in_flight == 0;
}
std::size_t Ngtcp2Session::send_quantum() const { return ngtcp2_conn_get_send_quantum(conn_.get()); }
std::size_t Ngtcp2Session::max_udp_payload() const {
  return path_size_.limit(ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()));
}
std::size_t Ngtcp2Session::path_max_udp_payload() const {
  return path_size_.limit(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()));
}
std::size_t Ngtcp2Session::destination_id_length() const { return ngtcp2_conn_get_dcid(conn_.get())->datalen; }

std::uint64_t Ngtcp2Session::peer_datagram_frame_limit() const {
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
  return params != nullptr ? params->max_datagram_frame_size : 0;
}

std::uint8_t Ngtcp2Session::tls_alert() const { return ngtcp2_conn_get_tls_alert(conn_.get()); }

void Ngtcp2Session::forget_tls() { ngtcp2_conn_set_tls_native_handle(conn_.get(), nullptr); }

Ngtcp2Session::PeerClose Ngtcp2Session::peer_close() const {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_conn_get_connection_close_error(conn_.get(), &error);
  PeerClose close;
  close.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  close.code = error.error_code;
  if (error.reason != nullptr) close.reason.assign(error.reason, error.reason + error.reasonlen);
  return close;
}

std::optional<std::int64_t> Ngtcp2Session::open_stream(bool bidi) {
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) throw std::bad_alloc();
  return id;
}

bool Ngtcp2Session::is_local_stream(std::int64_t id) const { return ngtcp2_conn_is_local_stream(conn_.get(), id) != 0; }
bool Ngtcp2Session::is_bidi_stream(std::int64_t id) noexcept { return ngtcp2_is_bidi_stream(id) != 0; }
void Ngtcp2Session::shutdown_write(std::int64_t id, std::uint64_t code) {
  (void)ngtcp2_conn_shutdown_stream_write(conn_.get(), id, code);
}
void Ngtcp2Session::shutdown_read(std::int64_t id, std::uint64_t code) {
  (void)ngtcp2_conn_shutdown_stream_read(conn_.get(), id, code);
}
void Ngtcp2Session::extend_stream_credit(std::int64_t id, std::uint64_t bytes) {
  (void)ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, bytes);
}
void Ngtcp2Session::extend_connection_credit(std::uint64_t bytes) { ngtcp2_conn_extend_max_offset(conn_.get(), bytes); }
void Ngtcp2Session::extend_peer_streams(bool bidi, std::size_t count) {
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_.get(), count);
    peer_streams_bidi_ += count;
    return;
  }
  // ngtcp2 0.12 frees a peer's unidirectional stream only with the connection (about 230 bytes
  // each), so one connection grants a bounded number of them in its life; past that the peer is
  // held at its stream limit and opens another connection for more.
  const std::uint64_t cap = limits::peer_uni_streams_per_connection;
  const std::uint64_t room = peer_streams_uni_ < cap ? cap - peer_streams_uni_ : 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
  if (count == 0) return;
  ngtcp2_conn_extend_max_streams_uni(conn_.get(), count);
  peer_streams_uni_ += count;
}

// A peer's stream is the (id / 4 + 1)-th of its kind; the limits count streams, not IDs.
bool Ngtcp2Session::peer_stream_allowed(std::int64_t id) const noexcept {
  if (id < 0) return false;
  const std::uint64_t index = static_cast<std::uint64_t>(id) >> 2;
  return index < (is_bidi_stream(id) ? peer_streams_bidi_ : peer_streams_uni_);
}

void Ngtcp2Session::raise_peer_stream_limit(bool bidi, std::uint64_t streams) noexcept {
  std::uint64_t& limit = bidi ? peer_streams_bidi_ : peer_streams_uni_;
  limit = std::max(limit, streams);
}

// ngtcp2 has checked the stream against its own count, which also grows by itself for a stream
// the peer ended before it was opened here.
void Ngtcp2Session::note_peer_stream(std::int64_t id) noexcept {
  if (id < 0 || ngtcp2_conn_is_local_stream(conn_.get(), id)) return;
  raise_peer_stream_limit(is_bidi_stream(id), (static_cast<std::uint64_t>(id) >> 2) + 1);
}

std::string Ngtcp2Session::describe(int liberr) { return ngtcp2_strerror(liberr); }
std::uint64_t Ngtcp2Session::transport_code(int liberr) { return ngtcp2_err_infer_quic_transport_error_code(liberr); }
bool Ngtcp2Session::is_id_exhaustion(int liberr) noexcept { return liberr == NGTCP2_ERR_CONN_ID_BLOCKED; }

}  // namespace nq::transport
