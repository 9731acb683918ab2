// One endpoint: the UDP socket's receive loop, the routing of datagrams to connections by
// destination connection ID, the admission and queue of incoming attempts, and the answers given
// without a connection (version negotiation, stateless resets, refusals, Retry).
//
// Admission: every attempt queued, and every handshake started from one until it is established or
// has failed, holds a HandshakeTicket. Past limits::handshakes_before_retry tickets, a client must
// prove its address with a Retry token first, which a sender of forged source addresses cannot;
// past limits::handshakes_in_flight, new clients' Initials are dropped. Past
// limits::inbound_connections connections accepted and attempts queued, a new client is refused. So a flood holds at most
// that many handshakes (their memory and timers) however fast it sends, and a forged source is sent
// at most a Retry, smaller than what triggered it. Past limits::handshakes_before_address_share,
// a client address holding limits::handshakes_per_address of them (proven and unproven apart, see
// AddressHandshakes) gets no more, so the rest stay for other addresses.
//
// Threads: the endpoint runs on the loop it was placed on (see async/loop_set.hpp), and so do its
// receive loop and socket waits; on a loop that several threads run, they keep to a strand.
// Each connection is placed on a loop of its own choosing when it is created; a batch for a
// connection owned by another loop is handed to that loop in one post (ConnectionCore::deliver).
// In a set of loops, the receive loop moves to the neighbour loop while this endpoint's
// connections on its own loop are busy and those on the neighbour are not (see ReaderSide): the
// quiet ones' packets are then read and processed by their own loop at once, instead of waiting
// for the busy loop's turn and a hand-off, and the busy ones get theirs in one post. It moves back
// once that no longer holds. One reader at a time: a move hands the socket's waits over to the
// other loop's reactor, then wakes that side's reader.
//
// Lock order: a connection's mutex may be held when the endpoint's mutex is taken (routing a new
// connection ID), never the other way round.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/loop_set.hpp"
#include "async/waker.hpp"
#include "config/client_config.hpp"
#include "config/limits.hpp"
#include "config/server_config.hpp"
#include "error/error.hpp"
#include "transport/address_handshakes.hpp"
#include "transport/connection_core.hpp"
#include "transport/connection_id.hpp"
#include "transport/engine_clock.hpp"
#include "transport/handshake_count.hpp"
#include "transport/loop_traffic.hpp"
#include "transport/quic_packet.hpp"
#include "transport/reader_side.hpp"
#include "transport/receive_batch_pool.hpp"
#include "transport/retry_token.hpp"
#include "transport/send_scratch.hpp"
#include "transport/socket_address.hpp"
#include "transport/packet_port.hpp"

namespace nq::transport {

// A client's first Initial that is waiting to be accepted or refused. Further datagrams of the
// same attempt are kept with it until then.
struct PendingAttempt {
  InitialPacket initial;
  SocketAddress remote;
  ConnectionId original_dcid;         // the client's first destination ID (before a Retry)
  bool retried = false;               // the client came back with our Retry token: its address is proven
  std::vector<std::uint8_t> token;    // that token
  HandshakeTicket ticket;             // handed on to the handshake that accepts the attempt
  std::vector<std::vector<std::uint8_t>> datagrams;  // guarded by the endpoint's mutex
  bool settled = false;                              // accepted or refused; guarded likewise
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // `server` may be null: such an endpoint refuses every incoming attempt. The endpoint takes a
  // seat on the least loaded loop of `context`'s set (`context` itself outside a set). Error: Io.
  static Result<std::shared_ptr<EndpointCore>> bind(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                                    bool want_dual_stack, std::shared_ptr<const ServerConfig> server,
                                                    std::shared_ptr<const ClientConfig> client);

  // The same over a port of the caller's, made for `seat`'s loop, and with the caller's clock.
  // `random` may be null: ngtcp2's random choices then come from the system's generator.
  static std::shared_ptr<EndpointCore> open(async::LoopSeat seat, std::shared_ptr<PacketPort> port,
                                            std::shared_ptr<const EngineClock> clock,
                                            std::shared_ptr<ProtocolRandom> random,
                                            std::shared_ptr<const ServerConfig> server,
                                            std::shared_ptr<const ClientConfig> client);

  EndpointCore(Private, async::LoopSeat seat, std::shared_ptr<PacketPort> socket,
               std::shared_ptr<const EngineClock> clock, std::shared_ptr<ProtocolRandom> random,
               std::shared_ptr<const ServerConfig> server, std::shared_ptr<const ClientConfig> client);
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  Result<asio::ip::udp::endpoint> local_addr() const;
  // The loop the endpoint runs on.
  asio::any_io_executor executor() const { return seat_.executor(); }
  // A seat for a new connection of this endpoint: the loop with the fewest connections,
  // this endpoint's own on a tie (its batches then need no hand-off).
  async::LoopSeat place_connection() const;
  // The configuration of outbound connections that name no peer of their own.
  const ClientConfig& client_config() const noexcept { return *client_; }

  // Incoming attempts; none are queued once the endpoint is closed. An attempt's ticket goes to
  // whoever accepts it.
  std::shared_ptr<PendingAttempt> try_accept();
  bool accept_ready() const;
  bool accept_closed() const;
  void subscribe_accept(std::weak_ptr<async::Waker> waker);
  // The connection runs on `seat`'s loop. Error: Connect (the endpoint closed, or the attempt was
  // already settled) or TlsConfig.
  Result<std::shared_ptr<ConnectionCore>> accept(const std::shared_ptr<PendingAttempt>& attempt, async::LoopSeat seat);
  // Answers the client with CONNECTION_REFUSED; no effect on a settled attempt.
  void refuse(const std::shared_ptr<PendingAttempt>& attempt);

  // `config` null: the endpoint's default client configuration. The connection runs on `seat`'s
  // loop. Error: Connect or TlsConfig.
  Result<std::shared_ptr<ConnectionCore>> connect(const asio::ip::udp::endpoint& remote, std::string_view server_name,
                                                  std::shared_ptr<const ClientConfig> config, async::LoopSeat seat);

  // Closes every connection with the code and reason (each sends its close once), refuses queued
  // attempts and later connects, and closes the socket: the port is free when this returns, and
  // nothing is received or sent any more (closing periods end here). Idempotent.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Nobody holds the endpoint any more: close it, and stop once its connections are gone.
  void on_user_handles_gone();

  // For connections. False when the endpoint is closed (the connection must not start).
  bool register_connection(const std::shared_ptr<ConnectionCore>& connection, const ConnectionId& id);
  bool adopt_attempt(const std::shared_ptr<PendingAttempt>& attempt, const std::shared_ptr<ConnectionCore>& connection,
                     std::span<const ConnectionId> ids);
  void route(const ConnectionId& id, const std::shared_ptr<ConnectionCore>& connection);
  void unroute(const ConnectionId& id);
  // The connection's last IDs and watched tokens go, and with them the endpoint's reference to it.
  void connection_finished(const ConnectionCore* connection, std::span<const ConnectionId> ids,
                           std::span<const StatelessResetToken> tokens);
  // An unroutable short-header packet ending in `token` goes to `connection`, whose peer uses it.
  void watch_reset_token(const StatelessResetToken& token, const std::shared_ptr<ConnectionCore>& connection);
  void unwatch_reset_token(const StatelessResetToken& token, const ConnectionCore* connection);
  StatelessResetToken reset_token(const ConnectionId& id) const;
  void request_writable(std::weak_ptr<ConnectionCore> connection);
  // Connections whose inbox drain has outlasted its first turn: data comes faster than they take
  // it. A bulk connection on the receive loop's own thread drains there in short turns while
  // another connection of this endpoint is not backlogged: that one's packets would otherwise wait
  // in the socket behind this one's until the loop reads again, while a backlogged one's would
  // only wait in its inbox instead. Read without the lock.
  void backlog_started() noexcept { backlogged_.fetch_add(1, std::memory_order_relaxed); }
  void backlog_ended() noexcept { backlogged_.fetch_sub(1, std::memory_order_relaxed); }
  bool has_other_connection_not_backlogged(bool self_backlogged) const noexcept {
    const std::size_t others = connections_.load(std::memory_order_relaxed);
    const std::size_t backlogged = backlogged_.load(std::memory_order_relaxed) - (self_backlogged ? 1 : 0);
    return others > 1 + backlogged;
  }

 private:
  static constexpr std::size_t kMaxDatagramsPerAttempt = limits::attempt_datagrams;

  // The receive loop of one side: the endpoint's own loop, or its neighbour (see above); the side
  // that is not reading waits until it is woken to take over, or to stop.
  using Side = ReaderSide::Side;
  static asio::awaitable<void> run(std::shared_ptr<EndpointCore> self, Side side);
  // At the end of a turn of the reading side, once a window is over: moves the reading to the
  // other side if ReaderSide says so. True when it moved.
  bool move_reader_if_due(Side side);
  void wake_readers() noexcept;
  void dispatch(const ReceiveBatch& batch);
  void handle_unrouted(const PacketRoute& route, std::span<const std::uint8_t> datagram, const SocketAddress& source);
  void admit(const ClientInitial& initial, std::span<const std::uint8_t> datagram, const SocketAddress& source);
  void send_retry(const InitialPacket& initial, const SocketAddress& source);
  void send_initial_close(const InitialPacket& initial, std::uint64_t error_code, const SocketAddress& destination);
  void send_stateless(std::span<const std::uint8_t> packet, const SocketAddress& destination);
  bool reset_allowed(Timestamp now);
  // Inbound connections and queued attempts have reached limits::inbound_connections.
  bool inbound_full() const;
  bool should_stop_locked() const;
  void stop_if_done_locked();
  ConnectionCore::Context context_for(const SocketAddress& remote, async::LoopSeat seat);

  const async::LoopSeat seat_;
  // Runs the receive loop and the socket waits: the loop's own executor, or a strand on a loop
  // that several threads run.
  const asio::any_io_executor executor_;
  const std::shared_ptr<PacketPort> socket_;
  const std::shared_ptr<const EngineClock> clock_;
  const std::shared_ptr<ProtocolRandom> random_;
  const std::shared_ptr<SendScratchPool> send_scratch_ = std::make_shared<SendScratchPool>();
  const std::shared_ptr<const ServerConfig> server_;
  const std::shared_ptr<const ClientConfig> client_;
  const ResetSecret reset_secret_;
  const RetryTokens retry_tokens_;
  const std::shared_ptr<HandshakeCount> handshakes_ = std::make_shared<HandshakeCount>();
  const std::shared_ptr<AddressHandshakes> addresses_ = std::make_shared<AddressHandshakes>();

  mutable std::mutex mutex_;
  std::unordered_map<ConnectionId, std::shared_ptr<ConnectionCore>, ConnectionIdHash> routes_;
  std::unordered_map<ConnectionId, std::shared_ptr<PendingAttempt>, ConnectionIdHash> attempts_;
  // The peers' stateless reset tokens in use, each with the connection it ends.
  std::map<StatelessResetToken, std::shared_ptr<ConnectionCore>> reset_watch_;
  std::deque<std::shared_ptr<PendingAttempt>> accept_queue_;
  std::size_t live_connections_ = 0;
  std::size_t inbound_connections_ = 0;  // of live_connections_, those accepted from peers
  std::atomic<std::size_t> connections_{0};  // live_connections_, for has_other_connection_not_backlogged
  std::atomic<std::size_t> backlogged_{0};
  bool closed_ = false;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::weak_ptr<ConnectionCore>> write_waiters_;
  bool write_wait_armed_ = false;
  async::WakerList accept_wakers_;

  // The neighbour loop the receive loop may move to (null: it stays on executor_), that side's
  // executor, and each side's wake-up.
  asio::io_context* const neighbour_;
  const asio::any_io_executor neighbour_executor_;
  const std::shared_ptr<async::Waker> reader_wakers_[2];
  std::atomic<Side> reader_{Side::Own};
  const std::shared_ptr<LoopTraffic> traffic_ = std::make_shared<LoopTraffic>();  // what connections sent

  // Touched by the reading side only (the hand-over orders the two sides' use).
  ReceiveBatchPool batches_{limits::endpoint_receive_batches};
  std::vector<Arrival> arrivals_;
  ReaderSide reader_side_;
  double reset_tokens_ = 0;
  Timestamp reset_refill_at_ = 0;
};

}  // namespace nq::transport
