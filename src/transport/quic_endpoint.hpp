// The endpoint as the rest of the library sees it: binding, accepting, connecting and closing.
// QuicEndpoint is cheap to copy; copies share the endpoint. When the last copy, and every
// connection, attempt and pending handshake obtained from it, is gone, the endpoint closes as by
// close(0, "").
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/loop_set.hpp"
#include "async/waker.hpp"
#include "config/quic_config.hpp"
#include "error/error.hpp"
#include "identity/peer_id.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "transport/engine_clock.hpp"
#include "transport/handshake_count.hpp"
#include "transport/packet_port.hpp"
#include "transport/protocol_random.hpp"
#include "transport/quic_connection.hpp"

namespace nq::transport {

class EndpointCore;
struct PendingAttempt;

// A connection attempt from a peer, not yet accepted or refused. Move-only; dropped unaccepted it
// is refused with CONNECTION_REFUSED.
class IncomingAttempt {
 public:
  IncomingAttempt(IncomingAttempt&& other) noexcept = default;
  IncomingAttempt& operator=(IncomingAttempt&& other) noexcept;
  ~IncomingAttempt();

  asio::ip::udp::endpoint remote_address() const;
  void refuse();
  // The loop the accepted connection will run on, chosen when the attempt was taken: the task
  // that finishes its handshake and then serves it belongs there.
  asio::any_io_executor executor() const { return seat_.executor(); }

 private:
  friend class QuicEndpoint;
  IncomingAttempt(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<PendingAttempt> attempt,
                  async::LoopSeat seat) noexcept;

  std::shared_ptr<EndpointCore> endpoint_;
  std::shared_ptr<PendingAttempt> attempt_;
  async::LoopSeat seat_;
};

// A handshake under way. Move-only; dropped before its result was taken, the handshake (or the
// connection it produced) is abandoned. An inbound one counts towards the endpoint's handshakes
// in flight until its result is taken or it is dropped.
class PendingConnection {
 public:
  PendingConnection(PendingConnection&& other) noexcept = default;
  PendingConnection& operator=(PendingConnection&& other) noexcept;
  ~PendingConnection();

  bool ready() const;
  // Once ready: the connection, or a Connection error ("QUIC connection error: ..."), or the
  // error of QuicConnection::from_transport. Absent while the handshake runs.
  std::optional<Result<QuicConnection>> try_result();
  Result<QuicConnection> take_result();
  // Before the result is taken: how the handshake failed, once it has.
  std::optional<ConnectionError> error() const;
  void subscribe(std::weak_ptr<async::Waker> waker);
  asio::awaitable<Result<QuicConnection>> wait();

 private:
  friend class QuicEndpoint;
  PendingConnection(std::shared_ptr<ConnectionCore> core, std::shared_ptr<const void> endpoint_lease,
                    HandshakeTicket ticket = {}) noexcept;

  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<const void> endpoint_lease_;
  HandshakeTicket ticket_;
};

// Threads: an endpoint bound through a loop of a runtime's set (async/loop_set.hpp) runs on the
// least loaded loop of that set, and each of its connections on the loop with the fewest
// connections (the endpoint's own on a tie). Bound through a lone io_context, everything runs
// there, on whichever of its threads is free.
class QuicEndpoint {
 public:
  // Outbound only. An IPv6 address is asked to carry IPv4 too. Errors: TlsConfig, Io.
  static Result<QuicEndpoint> bind_client(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                          std::shared_ptr<const RpkIdentity> identity, TrustPolicy client_policy,
                                          QuicConfig config);
  // Accepting and outbound. Errors: TlsConfig, Io.
  static Result<QuicEndpoint> bind_dual(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                        std::shared_ptr<const RpkIdentity> identity, TrustPolicy server_policy,
                                        TrustPolicy client_policy, QuicConfig config);

  // Accepting and outbound over a port of the caller's and with the caller's clock (and, if given,
  // source of ngtcp2's random choices): an endpoint on a network other than the host's sockets.
  // `context` is a lone io_context, which the port's waits complete on too. Error: TlsConfig.
  static Result<QuicEndpoint> open_dual(asio::io_context& context, std::shared_ptr<PacketPort> port,
                                        std::shared_ptr<const EngineClock> clock,
                                        std::shared_ptr<ProtocolRandom> random,
                                        std::shared_ptr<const RpkIdentity> identity, TrustPolicy server_policy,
                                        TrustPolicy client_policy, QuicConfig config);

  Result<asio::ip::udp::endpoint> local_addr() const;  // error: Io
  // The loop the endpoint runs on.
  asio::any_io_executor executor() const;

  // Incoming attempts: none once the endpoint is closed.
  std::optional<IncomingAttempt> try_accept();
  bool accept_ready() const;  // an attempt is queued, or the endpoint is closed
  bool accept_closed() const;
  void subscribe_accept(std::weak_ptr<async::Waker> waker);
  asio::awaitable<std::optional<IncomingAttempt>> accept_incoming();
  // Accepts with the server configuration. Error: Connection.
  Result<PendingConnection> accept(IncomingAttempt attempt);
  asio::awaitable<Result<QuicConnection>> finish_incoming(IncomingAttempt attempt);

  // Outbound. With `expected`, the server must be that peer (a client configuration pinned to it is
  // built for this attempt); otherwise the endpoint's client policy decides. Errors: Connect,
  // TlsConfig.
  Result<PendingConnection> start_connect(const asio::ip::udp::endpoint& remote, const std::string& server_name,
                                          const std::optional<PeerId>& expected);
  // The same, on a seat taken beforehand with place_connection(): whoever waits for the handshake
  // and then works on the connection can start on its loop.
  Result<PendingConnection> start_connect(const asio::ip::udp::endpoint& remote, const std::string& server_name,
                                          const std::optional<PeerId>& expected, async::LoopSeat seat);
  async::LoopSeat place_connection() const;
  // The endpoint object must outlive the returned awaitable's start.
  asio::awaitable<Result<QuicConnection>> connect(asio::ip::udp::endpoint remote, std::string server_name,
                                                  std::optional<PeerId> expected);

  // Closes every connection with the code and reason, then the socket: accepting ends, and the port
  // is free on return (later packets to it are not answered).
  void close(std::uint64_t app_code, std::string_view reason);

  const std::shared_ptr<const RpkIdentity>& identity() const noexcept { return identity_; }
  const QuicConfig& config() const noexcept { return config_; }
  const std::optional<TrustPolicy>& server_policy() const noexcept { return server_policy_; }
  const std::optional<TrustPolicy>& client_policy() const noexcept { return client_policy_; }

 private:
  QuicEndpoint(std::shared_ptr<EndpointCore> core, std::shared_ptr<const RpkIdentity> identity, QuicConfig config,
               std::optional<TrustPolicy> server_policy, std::optional<TrustPolicy> client_policy);

  std::shared_ptr<EndpointCore> core_;  // a user handle: counts towards keeping the endpoint open
  std::shared_ptr<const RpkIdentity> identity_;
  QuicConfig config_;
  std::optional<TrustPolicy> server_policy_;
  std::optional<TrustPolicy> client_policy_;
};

}  // namespace nq::transport
