#include "config/quic_config.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "config/client_config.hpp"
#include "config/limits.hpp"
#include "config/server_config.hpp"
#include "config/tls_context.hpp"

namespace nq {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// RFC 9221: max_datagram_frame_size is carried in a 16-bit-sized UDP payload at most.
constexpr std::uint64_t kMaxDatagramFrameSize = 65535;

// Windows. A fresh connection may send 16 MiB (8 MiB on one stream) before its first credit
// update, which covers the bandwidth-delay product of a 1 Gbit/s path at 64 ms. Auto-tuning then
// grows the windows to 64 MiB per connection and 32 MiB per stream, enough to keep a single stream
// of several Gbit/s on loopback or a LAN busy through the reader's scheduling hiccups, while a
// reader that stops reading bounds what it buffers to the window it last granted.
constexpr std::uint64_t kInitialMaxData = 16 * kMiB;
constexpr std::uint64_t kInitialMaxStreamData = 8 * kMiB;
constexpr std::uint64_t kMaxWindow = limits::connection_receive_window;
constexpr std::uint64_t kMaxStreamWindow = limits::stream_receive_window;

// The largest UDP payload sent once path MTU discovery confirmed it: a 1500-byte Ethernet MTU less
// the IPv6 and UDP headers, so it also holds on IPv6 paths. Until then ngtcp2 sends 1200 bytes.
constexpr std::size_t kMaxTxUdpPayloadSize = 1452;

// A duration the transport keeps in nanoseconds, checked so that the conversion cannot overflow.
// Returns the reason it is unusable, or an empty string.
std::string duration_problem(std::chrono::milliseconds value) {
  const auto ms = value.count();
  if (ms < 0) return "negative duration " + std::to_string(ms) + " ms";
  const auto unsigned_ms = static_cast<std::uint64_t>(ms);
  if (unsigned_ms > NGTCP2_MAX_VARINT) return std::to_string(ms) + " ms does not fit a QUIC variable-length integer";
  if (unsigned_ms > std::numeric_limits<std::uint64_t>::max() / NGTCP2_MILLISECONDS)
    return std::to_string(ms) + " ms overflows the transport's nanosecond clock";
  return {};
}

}  // namespace

Result<std::shared_ptr<const TransportParams>> QuicConfig::build_transport_config() const {
  auto params = std::make_shared<TransportParams>();

  if (idle_timeout) {
    if (auto problem = duration_problem(*idle_timeout); !problem.empty())
      return NorvaneQuicError::tls_config("invalid max_idle_timeout: " + problem);
  }
  params->idle_timeout = idle_timeout;
  if (keep_alive_interval) {
    auto problem = duration_problem(*keep_alive_interval);
    if (problem.empty() && keep_alive_interval->count() == 0) problem = "zero interval";
    if (!problem.empty()) return NorvaneQuicError::tls_config("invalid keep_alive_interval: " + problem);
  }
  params->keep_alive_interval = keep_alive_interval;

  params->datagram_receive_buffer_size = datagram_receive_buffer_size;
  params->datagram_send_buffer_size = datagram_send_buffer_size;
  params->max_datagram_frame_size =
      datagram_receive_buffer_size ? std::min<std::uint64_t>(*datagram_receive_buffer_size, kMaxDatagramFrameSize) : 0;
  params->max_streams_bidi = max_concurrent_bidi_streams;
  params->max_streams_uni = max_concurrent_uni_streams;

  params->initial_max_data = kInitialMaxData;
  params->initial_max_stream_data_bidi_local = kInitialMaxStreamData;
  params->initial_max_stream_data_bidi_remote = kInitialMaxStreamData;
  params->initial_max_stream_data_uni = kInitialMaxStreamData;
  params->max_window = kMaxWindow;
  params->max_stream_window = kMaxStreamWindow;

  // BBR (v1): it paces to the delivery rate it measures and does not take random loss for
  // congestion. A loss-based controller (CUBIC) cuts its window by 30 % on each loss, and on a path
  // of well under a millisecond every lost packet is a congestion event of its own: at 1 % loss
  // that is some 400 a second, which holds CUBIC's window near 17 packets and its rate near a
  // third of TCP's; at 5 % it falls to a few MB/s. BBR moves several times more on such paths,
  // and as much on clean ones. Its RTT probe holds 4 packets in flight for 200 ms every 10 s: at
  // most 2 % of a long transfer's time. BBR v2, which backs off once loss passes 2 %, swung
  // between 7 and 121 MB/s at 5 % loss.
  params->congestion_control = NGTCP2_CC_ALGO_BBR;
  // RFC 9002's initial RTT for a path nothing is known about: a shorter guess would make the first
  // handshake retransmissions spurious on long paths.
  params->initial_rtt = std::chrono::milliseconds(NGTCP2_DEFAULT_INITIAL_RTT / NGTCP2_MILLISECONDS);
  // Accept any UDP payload a peer sends (the engine's receive buffer holds a whole datagram).
  params->max_udp_payload_size = NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE;
  params->max_tx_udp_payload_size = kMaxTxUdpPayloadSize;
  params->path_mtu_discovery = true;
  if (key_update_packets == 0) return NorvaneQuicError::tls_config("invalid key_update_packets: zero");
  params->key_update_packets = key_update_packets;

  return std::shared_ptr<const TransportParams>(std::move(params));
}

Result<std::shared_ptr<const ClientConfig>> QuicConfig::build_client_config(std::shared_ptr<const RpkIdentity> identity,
                                                                            TrustPolicy policy) const {
  auto context = TlsContext::build(*this, std::move(identity), std::move(policy));
  if (!context.ok()) return std::move(context).error();
  return std::make_shared<const ClientConfig>(ClientConfig::Private{}, std::move(context).value());
}

Result<std::shared_ptr<const ServerConfig>> QuicConfig::build_server_config(std::shared_ptr<const RpkIdentity> identity,
                                                                            TrustPolicy policy) const {
  auto context = TlsContext::build(*this, std::move(identity), std::move(policy));
  if (!context.ok()) return std::move(context).error();
  return std::make_shared<const ServerConfig>(ServerConfig::Private{}, std::move(context).value());
}

}  // namespace nq
