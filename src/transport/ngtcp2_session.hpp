// The thin layer over one ngtcp2 connection: every ngtcp2_conn call of the engine goes through
// here, so that a move to another ngtcp2 release touches this file and quic_packet.* only. The
// callbacks ngtcp2 makes are turned into calls on SessionEvents; none lets an exception escape.
// Not thread-safe: the owning connection serialises every call with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/quic_config.hpp"
#include "error/error.hpp"
#include "transport/connection_id.hpp"
#include "transport/path_size_guard.hpp"
#include "transport/protocol_random.hpp"
#include "transport/quic_packet.hpp"
#include "transport/socket_address.hpp"

struct ngtcp2_conn;

namespace nq::tls {
class TlsSession;
}

namespace nq::transport {

// Nanoseconds on the monotonic clock (std::chrono::steady_clock), as ngtcp2 counts time.
using Timestamp = std::uint64_t;
inline constexpr Timestamp kNoExpiry = UINT64_MAX;
Timestamp now_timestamp() noexcept;

// What ngtcp2 reports while one of the session's calls runs. Implementations must not call back
// into the session from these.
class SessionEvents {
 public:
  virtual void on_handshake_completed() = 0;
  virtual void on_handshake_confirmed() = 0;
  virtual void on_remote_stream(std::int64_t id) = 0;
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) = 0;
  // `code`: the application error code the stream ended with, if any (ours or the peer's).
  virtual void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  // The peer sent STOP_SENDING; ngtcp2 resets the stream by itself.
  virtual void on_stream_stop_sending(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_local_streams_extended(bool bidi) = 0;
  virtual void on_datagram(std::span<const std::uint8_t> data) = 0;
  virtual void on_stateless_reset() = 0;
  // A new ID for this connection (ngtcp2 asks when it has room for more at the peer).
  virtual ConnectionId make_connection_id(StatelessResetToken& token) = 0;
  virtual void on_connection_id_retired(const ConnectionId& id) = 0;
  // A stateless reset token of the peer's comes into use with one of its IDs (`in_use`), or goes
  // out of use: a packet ending in a token in use is the peer's stateless reset.
  virtual void on_peer_reset_token(const StatelessResetToken& token, bool in_use) = 0;
  // What the host's routing now says the first hop toward the peer carries (0: not known).
  virtual std::size_t first_hop_payload() = 0;

 protected:
  ~SessionEvents() = default;
};

struct DataPiece {
  const std::uint8_t* base;
  std::size_t length;
};

// The part of a close reason that is sent: at most limits::close_reason_bytes, cut at a UTF-8
// character boundary, so that a CONNECTION_CLOSE always fits one packet of the smallest size.
std::span<const std::uint8_t> wire_close_reason(std::span<const std::uint8_t> reason) noexcept;

class Ngtcp2Session {
  struct Private {
    explicit Private() = default;
  };

 public:
  struct Setup {
    bool server = false;
    const TransportParams* params = nullptr;
    SocketAddress local;
    SocketAddress remote;
    ConnectionId dcid;  // client: random initial destination; server: the client's source ID
    ConnectionId scid;  // our first ID
    std::uint32_t version = 0;
    ConnectionId original_dcid;             // server: the client's first destination ID
    std::optional<ConnectionId> retry_scid; // server, after our Retry: the ID the Retry gave the client
    std::span<const std::uint8_t> token;    // server, after our Retry: the token the client proved it with
    StatelessResetToken reset_token{};      // server: the token for `scid`
    std::size_t known_path_payload = 0;     // the path's exact UDP payload limit, when known
    std::size_t first_hop_payload = 0;      // what the first hop toward the peer carries, when known
    tls::TlsSession* tls = nullptr;
    SessionEvents* events = nullptr;
    Timestamp now = 0;
    ProtocolRandom* random = nullptr;  // ngtcp2's random choices; null: the system's generator
  };

  // Error: Connect with ngtcp2's description.
  static Result<std::unique_ptr<Ngtcp2Session>> create(const Setup& setup);

  Ngtcp2Session(Private, SessionEvents& events);
  Ngtcp2Session(const Ngtcp2Session&) = delete;
  Ngtcp2Session& operator=(const Ngtcp2Session&) = delete;
  ~Ngtcp2Session();

  enum class ReadStatus {
    Ok,
    Draining,           // the peer closed (or reset) the connection: stay silent
    TlsFailure,         // the handshake failed in TLS: close with an alert
    VersionMismatch,    // the server offered only versions we do not speak
    Drop,               // discard the connection without a word
    Failed,             // any other error: close with the error in `liberr`
  };
  struct ReadOutcome {
    ReadStatus status;
    int liberr;
  };
  ReadOutcome read(const SocketAddress& local, const SocketAddress& remote, std::span<const std::uint8_t> packet,
                   Timestamp now);

  enum class WriteStatus {
    Packet,         // a packet of `length` bytes is ready
    More,           // the data was taken; more may join the same packet
    StreamBlocked,  // flow control allows no data on this stream now
    StreamClosed,   // the stream takes no more data
    Nothing,        // nothing to send now (congestion, pacing or no data)
    Failed,         // a connection error in `liberr`
  };
  struct WriteOutcome {
    WriteStatus status;
    std::size_t length = 0;       // Packet: bytes written
    std::ptrdiff_t consumed = -1; // stream bytes (or datagram: 1 accepted, 0 not) taken into the packet
    int liberr = 0;
  };
  // `stream` < 0: no stream data. `more`: keep the packet open for further frames. The path the
  // packet goes to is written into `remote`.
  WriteOutcome write_stream(std::span<std::uint8_t> out, SocketAddress& remote, std::int64_t stream,
                            std::span<const DataPiece> data, bool fin, bool more, Timestamp now);
  WriteOutcome write_datagram(std::span<std::uint8_t> out, SocketAddress& remote, std::span<const std::uint8_t> data,
                              bool more, Timestamp now);
  void update_tx_time(Timestamp now);

  // Closing packets; 0 when nothing can be written. The connection is closed afterwards. A close
  // whose reason does not fit is sent without the reason rather than not at all.
  std::size_t write_application_close(std::span<std::uint8_t> out, std::uint64_t code,
                                      std::span<const std::uint8_t> reason, Timestamp now);
  std::size_t write_alert_close(std::span<std::uint8_t> out, std::uint8_t alert, Timestamp now);
  std::size_t write_error_close(std::span<std::uint8_t> out, int liberr, Timestamp now);

  enum class ExpiryStatus { Ok, IdleTimeout, HandshakeTimeout, Failed };
  struct ExpiryOutcome {
    ExpiryStatus status;
    int liberr;
  };
  ExpiryOutcome handle_expiry(Timestamp now);
  Timestamp expiry() const;
  std::uint64_t pto() const;
  bool nothing_in_flight() const;

  std::size_t send_quantum() const;
  // Both keep below the discovered size while the path seems to lose packets of that size (see
  // PathSizeGuard).
  std::size_t max_udp_payload() const;        // the size a full packet has on the current path
  std::size_t path_max_udp_payload() const;   // largest payload path MTU discovery allows
  std::size_t destination_id_length() const;
  std::uint64_t peer_datagram_frame_limit() const;  // 0: the peer takes no datagrams
  std::uint8_t tls_alert() const;
  // Detaches the TLS session, which the caller may then free; later CRYPTO data is ignored.
  void forget_tls();

  struct PeerClose {
    bool application = false;
    std::uint64_t code = 0;
    std::vector<std::uint8_t> reason;
  };
  PeerClose peer_close() const;

  // Absent when the peer's stream limit allows none now.
  std::optional<std::int64_t> open_stream(bool bidi);
  bool is_local_stream(std::int64_t id) const;
  static bool is_bidi_stream(std::int64_t id) noexcept;
  void shutdown_write(std::int64_t id, std::uint64_t code);
  void shutdown_read(std::int64_t id, std::uint64_t code);
  void extend_stream_credit(std::int64_t id, std::uint64_t bytes);
  void extend_connection_credit(std::uint64_t bytes);
  void extend_peer_streams(bool bidi, std::size_t count);
  // Whether the peer's stream `id` lies within the stream limits we advertised: state for a stream
  // beyond them is never created (ngtcp2 closes such a connection with STREAM_LIMIT_ERROR).
  bool peer_stream_allowed(std::int64_t id) const noexcept;

  // ngtcp2's own words for one of its error codes, and the transport error code it maps to.
  static std::string describe(int liberr);
  static std::uint64_t transport_code(int liberr);
  static bool is_id_exhaustion(int liberr) noexcept;

 private:
  friend struct SessionCallbacks;
  struct ConnDeleter {
    void operator()(ngtcp2_conn* conn) const noexcept;
  };

  void raise_peer_stream_limit(bool bidi, std::uint64_t streams) noexcept;
  void note_peer_stream(std::int64_t id) noexcept;

  // Counts a packet sent under the current 1-RTT key and starts a key update once the key has
  // carried key_update_packets_; ngtcp2 defers it while the previous one is unconfirmed.
  void count_packet_sent(Timestamp now);
  // Datagram packets: ngtcp2 arms no loss timer for them, and learns of their loss only from the
  // acknowledgement of a later packet. While any is unsettled the keep-alive interval starts at one
  // probe timeout and doubles while nothing answers, so that a ping, small enough for a narrowed
  // path, brings that acknowledgement.
  void note_datagram_sent(Timestamp now);
  void note_datagram_settled();
  void back_off_quick_keep_alive(Timestamp now);
  void set_quick_keep_alive(std::uint64_t interval, Timestamp now);
  void fit_keep_alive_to_idle_timeout();

  SessionEvents& events_;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  // How many streams of each kind the peer may have opened in all: the initial limits plus every
  // extension given since.
  std::uint64_t peer_streams_bidi_ = 0;
  std::uint64_t peer_streams_uni_ = 0;
  std::uint64_t key_update_interval_wanted_ = UINT64_MAX;  // the configured interval
  std::uint64_t key_update_packets_ = UINT64_MAX;          // in force once the handshake is confirmed
  std::uint64_t packets_under_key_ = 0;
  bool guarded_ = false;           // the path's size is discovered (ngtcp2's probes, or a wide first hop)
  bool wide_first_hop_ = false;    // packets start at the first hop's size, above ngtcp2's probes
  std::uint64_t first_hop_ptos_ = 0;  // probe timeouts in a row when the first hop was last asked
  PathSizeGuard path_size_{false};
  Timestamp now_ = 0;              // of the ngtcp2 call running: callbacks carry no time
  Timestamp unconfirmed_until_ = kNoExpiry;  // the handshake fails if not confirmed by then
  std::uint64_t keep_alive_ = 0;   // the keep-alive interval in force (see fit_keep_alive_to_idle_timeout); 0: none
  std::uint64_t local_idle_timeout_ = 0;  // ours, as advertised; 0: none
  std::uint32_t datagrams_unsettled_ = 0;  // sent, neither acknowledged nor declared lost
  std::uint64_t quick_keep_alive_ = 0;     // the interval while any is unsettled; 0: not in force
  std::uint64_t quick_keep_alive_base_ = 0;  // one probe timeout, when it came into force
  Timestamp quick_keep_alive_since_ = 0;
};

}  // namespace nq::transport
