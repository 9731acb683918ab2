// An endpoint's ALPN and transport settings, and the builders that turn them, with an identity and
// a trust policy, into what the QUIC engine needs.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/limits.hpp"
#include "error/error.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"

namespace nq {

class ClientConfig;
class ServerConfig;

// What the QUIC engine applies to ngtcp2_settings and ngtcp2_transport_params (plus the keep-alive
// timer and the datagram queues it runs itself). Every duration here converts to ngtcp2's
// nanoseconds without overflow; the builder checks it.
struct TransportParams {
  std::optional<std::chrono::milliseconds> idle_timeout;         // max_idle_timeout; absent: none
  std::optional<std::chrono::milliseconds> keep_alive_interval;  // PING after this long without sending
  std::optional<std::size_t> datagram_receive_buffer_size;       // absent: datagrams not received
  std::size_t datagram_send_buffer_size = 0;                     // bound on queued outgoing datagram bytes
  std::uint64_t max_streams_bidi = 0;                            // initial_max_streams_bidi
  std::uint64_t max_streams_uni = 0;                             // initial_max_streams_uni
  std::uint64_t max_datagram_frame_size = 0;                     // min(receive buffer, 65535); 0: receive disabled

  // Flow control. The initial windows let a fresh connection move data at full speed from its
  // first round trip; ngtcp2's auto-tuning then widens them up to the max windows when the reader
  // keeps up, so a fast path is not held back by credit while a slow reader buffers little.
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t max_window = 0;         // ngtcp2_settings.max_window
  std::uint64_t max_stream_window = 0;  // ngtcp2_settings.max_stream_window

  // Congestion control and path.
  ngtcp2_cc_algo congestion_control = NGTCP2_CC_ALGO_BBR;
  std::chrono::milliseconds initial_rtt{333};
  std::uint64_t max_udp_payload_size = 0;   // transport parameter: the largest UDP payload we receive
  std::size_t max_tx_udp_payload_size = 0;  // ngtcp2_settings: the largest we send, once probed
  bool path_mtu_discovery = true;           // false would set ngtcp2_settings.no_pmtud

  // Packets sent under one 1-RTT key before this side starts a key update (RFC 9001, section 6.6);
  // the session also keeps it to an eighth of the negotiated AEAD's confidentiality limit.
  std::uint64_t key_update_packets = 0;
};

// AES-GCM's confidentiality limit is 2^23 packets per key (RFC 9001, section 6.6), the lowest of
// the suites offered; a key update every eighth of that leaves the peer ample time to follow.
inline constexpr std::uint64_t kAesGcmConfidentialityLimit = std::uint64_t{1} << 23;
inline constexpr std::uint64_t kDefaultKeyUpdatePackets = kAesGcmConfidentialityLimit / 8;

struct QuicConfig {
  std::string alpn = "norvane-quic-v1";
  std::optional<std::chrono::milliseconds> idle_timeout{30000};
  std::optional<std::chrono::milliseconds> keep_alive_interval{5000};
  std::optional<std::size_t> datagram_receive_buffer_size{limits::datagram_receive_bytes};
  std::size_t datagram_send_buffer_size = limits::datagram_send_bytes;
  std::uint32_t max_concurrent_bidi_streams = limits::peer_bidi_streams;
  std::uint32_t max_concurrent_uni_streams = limits::peer_uni_streams;
  // Packets sent under one key before a key update; far below the limit of every suite we offer.
  std::uint64_t key_update_packets = kDefaultKeyUpdatePackets;

  Result<std::shared_ptr<const TransportParams>> build_transport_config() const;
  // The policy decides which servers this side accepts.
  Result<std::shared_ptr<const ClientConfig>> build_client_config(std::shared_ptr<const RpkIdentity> identity,
                                                                  TrustPolicy policy) const;
  // The policy decides which clients this side accepts.
  Result<std::shared_ptr<const ServerConfig>> build_server_config(std::shared_ptr<const RpkIdentity> identity,
                                                                  TrustPolicy policy) const;
};

}  // namespace nq
