// A hostile QUIC peer for attack tests and fuzz targets: one ngtcp2 connection (client or server)
// over its own loopback UDP socket, driven from the caller's thread. Every packet ngtcp2 writes
// passes through a rewrite hook just before it is protected, so the peer sends correctly protected
// packets whose payload holds whatever frames the caller wants; its TLS side decides what goes out
// as transport parameters (see quic_tls.hpp).
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hostile/quic_tls.hpp"
#include "hostile/wire.hpp"

namespace hostile {

enum class PacketKind { Initial, ZeroRtt, Handshake, OneRtt };

// Changes one plaintext payload in place; its size is fixed by the packet header.
using Rewrite = std::function<void(PacketKind kind, std::span<std::uint8_t> payload)>;

// A client's first Initial: its ClientHello passed through `edit` (absent: as GnuTLS wrote it),
// then `frames`, then padding; both cut to what the packet holds.
Rewrite edit_first_initial(std::function<void(ClientHello&)> edit, Bytes frames);
// `frames` written where the padding of the first packet of `kind` with padding begins.
Rewrite into_padding(PacketKind kind, Bytes frames);

struct PeerOptions {
  std::shared_ptr<const TlsIdentity> identity;  // absent: a fresh key
  ParamsHook params;
  std::function<void(ngtcp2_transport_params&)> local_params;  // changes what ngtcp2 encodes
};

class HostilePeer {
 public:
  using Clock = std::chrono::steady_clock;

  // A client of the server at 127.0.0.1:`port`; nothing is sent before the first flush.
  static std::unique_ptr<HostilePeer> client(std::uint16_t port, PeerOptions options = {});
  // A server on a fresh loopback port; it becomes a connection with accept().
  static std::unique_ptr<HostilePeer> server(PeerOptions options = {});

  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;
  ~HostilePeer();

  std::uint16_t port() const noexcept;
  // Server: waits for a client's first Initial and takes it. False when none came in time.
  bool accept(std::chrono::milliseconds limit);

  void set_rewrite(Rewrite rewrite) { rewrite_ = std::move(rewrite); }

  // Writes and sends everything ngtcp2 has to send now; false once the connection failed.
  bool flush();
  // Reads what arrives within `limit` (at least one datagram, then whatever is queued) and runs
  // the timers; false when nothing arrived.
  bool receive(std::chrono::milliseconds limit);
  // flush + receive until `done` answers true (checked after each step) or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  bool handshake_completed() const;
  // Client: the server confirmed the handshake (HANDSHAKE_DONE), so it admitted this peer.
  bool handshake_confirmed() const noexcept { return confirmed_; }
  // The connection is over: the peer closed it, or a read or write here failed.
  bool closed() const noexcept { return closed_; }
  // What the peer's CONNECTION_CLOSE said, once one was read.
  std::optional<ngtcp2_connection_close_error> peer_close() const;
  int last_error() const noexcept { return last_error_; }  // the ngtcp2 error that ended it
  std::size_t datagrams_received() const noexcept { return received_; }
  // The connection ID this peer sends to (the other side routes its packets by it).
  Bytes destination_id() const;

  // Sends a CONNECTION_CLOSE with transport error `code` (once) and ends the connection here.
  void close(std::uint64_t code);

  // Established connections only: one 1-RTT packet whose payload is `frames` then padding (a
  // datagram written by ngtcp2 gives the packet its room). False when it could not be written.
  bool send_1rtt(std::span<const std::uint8_t> frames);

 private:
  struct Callbacks;
  struct Private {
    explicit Private() = default;
  };

 public:
  HostilePeer(Private, bool server, PeerOptions options);

 private:
  void open_socket();
  ngtcp2_path path() const;
  bool read_datagram(std::span<const std::uint8_t> datagram);
  bool send_datagram(std::span<const std::uint8_t> datagram);
  bool handle_timers();
  void send_close(const ngtcp2_connection_close_error& error);

  bool server_;
  PeerOptions options_;
  int fd_ = -1;
  sockaddr_in local_{};
  sockaddr_in remote_{};
  std::unique_ptr<QuicTls> tls_;
  ngtcp2_conn* conn_ = nullptr;
  Rewrite rewrite_;
  Bytes scratch_;  // the rewritten plaintext
  bool closed_ = false;
  bool confirmed_ = false;
  int last_error_ = 0;
  std::size_t received_ = 0;
};

}  // namespace hostile
