#include "transport/endpoint_core.hpp"

#include <asio/dispatch.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>

#include "tls/tls_session.hpp"
#include "transport/udp_socket.hpp"

namespace nq::transport {
namespace {

// A client's first Initial is padded to this size; version negotiation answers only such packets.
constexpr std::size_t kMinInitialSize = 1200;
// Stateless resets: answered for short-header packets at least this long, each reset one byte
// shorter than its trigger (so two endpoints cannot keep resetting each other), at a bounded rate.
constexpr std::size_t kMinResetTrigger = 22;
// The shortest packet that may be a stateless reset (RFC 9000, section 10.3).
constexpr std::size_t kMinStatelessReset = 21;
constexpr std::size_t kMaxResetLength = 1200;
constexpr double kResetsPerSecond = 100;
constexpr double kResetBurst = 20;
// Receive batches handled before the loop lets other handlers run.
constexpr int kBatchesPerTurn = 8;

ResetSecret fresh_secret() {
  ResetSecret secret{};
  random_bytes(secret);
  return secret;
}

// A readiness wait of the port as an asynchronous operation, so that the receive loop can await
// it; the completion runs on the executor the token names.
template <class Token>
auto async_readable(PacketPort& port, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&port](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        port.async_wait(PacketPort::Wait::Readable, [shared](std::error_code ec) {
          auto executor = asio::get_associated_executor(*shared);
          asio::dispatch(executor, [shared, ec] { std::move(*shared)(ec); });
        });
      },
      token);
}

asio::any_io_executor loop_executor(const async::LoopSeat& seat) {
  if (seat.single_threaded()) return seat.executor();
  return asio::make_strand(seat.context());
}

}  // namespace

Result<std::shared_ptr<EndpointCore>> EndpointCore::bind(asio::io_context& context,
                                                         const asio::ip::udp::endpoint& address, bool want_dual_stack,
                                                         std::shared_ptr<const ServerConfig> server,
                                                         std::shared_ptr<const ClientConfig> client) {
  auto seat = async::LoopSeat::take(context, async::SeatKind::Endpoint);
  auto socket = UdpSocket::bind(seat.context(), address, want_dual_stack);
  if (!socket) return std::move(socket).error();
  return open(std::move(seat), std::move(socket).value(), steady_engine_clock(), nullptr, std::move(server),
              std::move(client));
}

std::shared_ptr<EndpointCore> EndpointCore::open(async::LoopSeat seat, std::shared_ptr<PacketPort> port,
                                                 std::shared_ptr<const EngineClock> clock,
                                                 std::shared_ptr<ProtocolRandom> random,
                                                 std::shared_ptr<const ServerConfig> server,
                                                 std::shared_ptr<const ClientConfig> client) {
  auto core = std::make_shared<EndpointCore>(Private{}, std::move(seat), std::move(port), std::move(clock),
                                             std::move(random), std::move(server), std::move(client));
  asio::co_spawn(core->executor_, run(core, Side::Own), asio::detached);
  if (core->neighbour_ != nullptr) asio::co_spawn(core->neighbour_executor_, run(core, Side::Neighbour), asio::detached);
  return core;
}

EndpointCore::EndpointCore(Private, async::LoopSeat seat, std::shared_ptr<PacketPort> socket,
                           std::shared_ptr<const EngineClock> clock, std::shared_ptr<ProtocolRandom> random,
                           std::shared_ptr<const ServerConfig> server, std::shared_ptr<const ClientConfig> client)
    : seat_(std::move(seat)),
      executor_(loop_executor(seat_)),
      socket_(std::move(socket)),
      clock_(std::move(clock)),
      random_(std::move(random)),
      server_(std::move(server)),
      client_(std::move(client)),
      reset_secret_(fresh_secret()),
      neighbour_(seat_.single_threaded() ? seat_.neighbour() : nullptr),
      neighbour_executor_(neighbour_ != nullptr ? asio::any_io_executor(neighbour_->get_executor()) : executor_),
      reader_wakers_{async::Waker::create(), async::Waker::create()},
      reset_tokens_(kResetBurst) {}

Result<asio::ip::udp::endpoint> EndpointCore::local_addr() const { return socket_->local_endpoint(); }

async::LoopSeat EndpointCore::place_connection() const {
  return async::LoopSeat::take(seat_.context(), async::SeatKind::Connection, &seat_.context());
}

// --- the receive loop ---

asio::awaitable<void> EndpointCore::run(std::shared_ptr<EndpointCore> self, Side side) try {
  const auto executor = side == Side::Own ? self->executor_ : self->neighbour_executor_;
  for (;;) {
    if (self->reader_.load(std::memory_order_acquire) != side) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->should_stop_locked()) co_return;
      }
      if (self->socket_->closed()) co_return;
      co_await self->reader_wakers_[static_cast<std::size_t>(side)]->wait();
      continue;
    }
    int batches = 0;
    bool caught_up = false;
    for (; batches < kBatchesPerTurn; ++batches) {
      std::error_code error;
      ReceiveBatch& batch = self->batches_.next();
      const std::size_t n = self->socket_->receive(batch, error);
      // A batch that is not full took all that was waiting: what comes meanwhile ends the wait below
      // at once, which saves a receive call that finds nothing after each lone datagram.
      caught_up = n < ReceiveBatch::kMessages;
      if (n > 0) self->dispatch(batch);
      if (caught_up) break;
    }
    {
      std::lock_guard lock(self->mutex_);
      if (self->should_stop_locked()) co_return;
    }
    if (self->socket_->closed()) co_return;  // the endpoint closed: nothing arrives any more
    if (self->move_reader_if_due(side)) continue;
    if (!caught_up) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    std::error_code ec;
    co_await async_readable(*self->socket_, asio::redirect_error(asio::use_awaitable, ec));
  }
} catch (...) {
  // Nothing reaches this endpoint's connections any more: each fails with an internal error, which
  // its owner reports, and the endpoint closes, which tells the endpoint's owner.
  std::vector<std::shared_ptr<ConnectionCore>> connections;
  {
    std::lock_guard lock(self->mutex_);
    for (const auto& [id, connection] : self->routes_) connections.push_back(connection);
  }
  for (const auto& connection : connections) connection->fail_for_endpoint();
  self->close(0, {});
}

bool EndpointCore::move_reader_if_due(Side side) {
  if (neighbour_ == nullptr) return false;
  const Timestamp now = clock_->now();
  if (!reader_side_.window_over(now)) return false;
  for (const Side loop : {Side::Own, Side::Neighbour})
    reader_side_.count(loop, traffic_->sent[static_cast<std::size_t>(loop)].exchange(0, std::memory_order_relaxed));
  const Side wanted = reader_side_.end_window(now);
  if (wanted == side) return false;
  if (!socket_->move_waits_to(wanted == Side::Own ? seat_.context() : *neighbour_)) return false;
  reader_.store(wanted, std::memory_order_release);
  reader_wakers_[static_cast<std::size_t>(wanted)]->wake();
  return true;
}

void EndpointCore::wake_readers() noexcept {
  for (const auto& waker : reader_wakers_) waker->wake();
}

void EndpointCore::dispatch(const ReceiveBatch& batch) {
  std::shared_ptr<ConnectionCore> current;
  ConnectionId current_id;
  arrivals_.clear();
  auto deliver = [&] {
    if (current && !arrivals_.empty()) {
      if (neighbour_ != nullptr) {
        std::size_t bytes = 0;
        for (const Arrival& arrival : arrivals_) bytes += arrival.data.size();
        reader_side_.count(&current->loop() == neighbour_ ? Side::Neighbour : Side::Own, bytes);
      }
      current->deliver(arrivals_, &batches_);
    }
    arrivals_.clear();
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ReceiveBatch::Message message = batch.message(i);
    const std::size_t segment = std::max<std::size_t>(message.segment_size, 1);
    for (std::size_t offset = 0; offset < message.data.size(); offset += segment) {
      const auto datagram = message.data.subspan(offset, std::min(segment, message.data.size() - offset));
      const auto route = decode_route(datagram);
      if (!route) continue;  // not QUIC: dropped
      if (current && route->dcid == current_id) {
        arrivals_.push_back(Arrival{datagram, message.source});
        continue;
      }
      std::shared_ptr<ConnectionCore> found;
      {
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(route->dcid); it != routes_.end()) found = it->second;
      }
      deliver();
      current = std::move(found);
      current_id = route->dcid;
      if (current) {
        arrivals_.push_back(Arrival{datagram, message.source});
      } else {
        handle_unrouted(*route, datagram, *message.source);
      }
    }
  }
  deliver();
  current.reset();
}

void EndpointCore::handle_unrouted(const PacketRoute& route, std::span<const std::uint8_t> datagram,
                                   const SocketAddress& source) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE + 256> out;
  if (!route.long_header) {
    // A peer's stateless reset carries an ID of no connection of ours, and one of the tokens its
    // peer gave us at the end: the connection it ends learns of it from ngtcp2 (RFC 9000, 10.3.1).
    if (datagram.size() >= kMinStatelessReset) {
      StatelessResetToken token{};
      std::memcpy(token.data(), datagram.data() + datagram.size() - token.size(), token.size());
      std::shared_ptr<ConnectionCore> owner;
      {
        std::lock_guard lock(mutex_);
        if (auto it = reset_watch_.find(token); it != reset_watch_.end()) owner = it->second;
      }
      if (owner) {
        const Arrival arrival{datagram, &source};
        owner->deliver(std::span(&arrival, 1));
        return;
      }
    }
    // A connection we do not know (any more): tell the peer with a stateless reset.
    if (datagram.size() < kMinResetTrigger || !reset_allowed(clock_->now())) return;
    const std::size_t n = write_stateless_reset(out, reset_token(route.dcid),
                                                std::min(datagram.size() - 1, kMaxResetLength));
    if (n > 0) send_stateless(std::span(out.data(), n), source);
    return;
  }
  if (route.unsupported_version) {
    if (!server_ || datagram.size() < kMinInitialSize) return;
    const std::size_t n = write_version_negotiation(out, route);
    if (n > 0) send_stateless(std::span(out.data(), n), source);
    return;
  }
  const auto initial = accept_initial(datagram);
  if (!initial) return;  // not the start of a connection: dropped
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = attempts_.find(initial->packet.dcid); it != attempts_.end()) {
      if (it->second->datagrams.size() < kMaxDatagramsPerAttempt)
        it->second->datagrams.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    refused = !server_ || closed_;
  }
  if (refused) {
    send_initial_close(initial->packet, NGTCP2_CONNECTION_REFUSED, source);
    return;
  }
  admit(*initial, datagram, source);
}

// The cheapest answer that holds the bounds. Past the hard bound nothing at all is spent: a refusal
// would cost as much as a Retry, and would end a real client's attempt that its retransmission
// can still win once a handshake ends. Below it a token is checked, and a client without a proven
// address gets past the Retry threshold only with a Retry, which holds no state here. Once most
// handshakes are taken, an address already holding its share is answered likewise: a Retry when
// unproven (the source may be forged, and its owner is counted apart once proven), nothing when
// proven; the handshakes left stay for other addresses. Below that, a burst from one address (a
// NAT, or many clients on one host) is admitted as any other. Only the receive loop takes
// tickets, so the count read here cannot have grown meanwhile.
void EndpointCore::admit(const ClientInitial& initial, std::span<const std::uint8_t> datagram,
                         const SocketAddress& source) {
  const std::size_t in_flight = handshakes_->in_flight();
  if (in_flight >= limits::handshakes_in_flight) return;
  // A connection lasts as long as its peer keeps it, so past the bound the client is told at once
  // rather than left to retransmit; a slot frees when one of the connections ends.
  if (inbound_full()) {
    send_initial_close(initial.packet, NGTCP2_CONNECTION_REFUSED, source);
    return;
  }
  const Timestamp now = clock_->now();
  std::optional<ConnectionId> original;
  if (RetryTokens::is_retry_token(initial.token)) {
    original = retry_tokens_.verify(initial.token, initial.packet.version, source, initial.packet.dcid, now);
    if (!original) {
      // Forged, expired, or made for another address or attempt: the client hears why.
      send_initial_close(initial.packet, NGTCP2_INVALID_TOKEN, source);
      return;
    }
  }
  if (!original && in_flight >= limits::handshakes_before_retry) {
    send_retry(initial.packet, source);
    return;
  }
  const bool shares_apply = in_flight >= limits::handshakes_before_address_share;
  auto address = AddressHandshakes::try_take(addresses_, source,
                                             original ? AddressProof::Proven : AddressProof::Unproven, shares_apply);
  if (!address) {
    if (!original) send_retry(initial.packet, source);
    return;
  }
  auto attempt = std::make_shared<PendingAttempt>();
  attempt->initial = initial.packet;
  attempt->remote = source;
  attempt->original_dcid = original.value_or(initial.packet.dcid);
  if (original) {
    attempt->retried = true;
    attempt->token.assign(initial.token.begin(), initial.token.end());
  }
  attempt->ticket = HandshakeCount::take(handshakes_, std::move(*address));
  attempt->datagrams.emplace_back(datagram.begin(), datagram.end());
  std::lock_guard lock(mutex_);
  if (closed_) return;  // closed meanwhile: the socket goes with it, and the ticket with the attempt
  attempts_.emplace(initial.packet.dcid, attempt);
  accept_queue_.push_back(std::move(attempt));
  accept_wakers_.wake_all();
}

bool EndpointCore::inbound_full() const {
  std::lock_guard lock(mutex_);
  return inbound_connections_ + attempts_.size() >= limits::inbound_connections;
}

void EndpointCore::send_retry(const InitialPacket& initial, const SocketAddress& source) {
  const ConnectionId retry_scid = ConnectionId::random();
  RetryTokens::Token token;
  const std::size_t length =
      retry_tokens_.seal(token, initial.version, source, retry_scid, initial.dcid, clock_->now());
  if (length == 0) return;
  std::array<std::uint8_t, RetryTokens::kMaxTokenLength + 2 * ConnectionId::kMaxLength + 64> out;
  const std::size_t n = write_retry(out, initial, retry_scid, std::span(token.data(), length));
  if (n > 0) send_stateless(std::span(out.data(), n), source);
}

void EndpointCore::send_initial_close(const InitialPacket& initial, std::uint64_t error_code,
                                      const SocketAddress& destination) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out;
  const std::size_t n = write_initial_close(out, initial, error_code);
  if (n > 0) send_stateless(std::span(out.data(), n), destination);
}

void EndpointCore::send_stateless(std::span<const std::uint8_t> packet, const SocketAddress& destination) {
  const OutgoingDatagram datagram{packet, packet.size(), &destination};
  std::error_code ignored;  // a full socket loses it, as the network could
  socket_->send(std::span(&datagram, 1), ignored);
}

bool EndpointCore::reset_allowed(Timestamp now) {
  if (reset_refill_at_ != 0) {
    const double elapsed = static_cast<double>(now - reset_refill_at_) / 1e9;
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + elapsed * kResetsPerSecond);
  }
  reset_refill_at_ = now;
  if (reset_tokens_ < 1) return false;
  reset_tokens_ -= 1;
  return true;
}

// --- accepting ---

std::shared_ptr<PendingAttempt> EndpointCore::try_accept() {
  std::lock_guard lock(mutex_);
  if (accept_queue_.empty()) return nullptr;
  auto attempt = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return attempt;
}

bool EndpointCore::accept_ready() const {
  std::lock_guard lock(mutex_);
  return !accept_queue_.empty() || closed_;
}

bool EndpointCore::accept_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EndpointCore::subscribe_accept(std::weak_ptr<async::Waker> waker) { accept_wakers_.add(std::move(waker)); }

ConnectionCore::Context EndpointCore::context_for(const SocketAddress& remote, async::LoopSeat seat) {
  ConnectionCore::Context context(std::move(seat));
  context.endpoint = shared_from_this();
  context.socket = socket_;
  context.clock = clock_;
  context.random = random_;
  context.send_scratch = send_scratch_;
  if (neighbour_ != nullptr) {
    context.traffic_side = &context.seat.context() == neighbour_ ? 1 : 0;
    context.traffic = traffic_;
  }
  context.remote = remote;
  return context;
}

Result<std::shared_ptr<ConnectionCore>> EndpointCore::accept(const std::shared_ptr<PendingAttempt>& attempt,
                                                             async::LoopSeat seat) {
  if (!server_) return NorvaneQuicError::connect("this endpoint does not accept connections");
  auto tls = server_->new_session(tls::TransportMode::Quic);
  if (!tls) {
    refuse(attempt);
    return std::move(tls).error();
  }
  auto context = context_for(attempt->remote, std::move(seat));
  context.config = server_;
  context.params = &server_->transport_params();
  context.tls = std::move(tls).value();
  auto connection = ConnectionCore::accept(std::move(context), attempt);
  if (!connection) refuse(attempt);
  return connection;
}

void EndpointCore::refuse(const std::shared_ptr<PendingAttempt>& attempt) {
  {
    std::lock_guard lock(mutex_);
    if (attempt->settled) return;
    attempt->settled = true;
    attempts_.erase(attempt->initial.dcid);
  }
  send_initial_close(attempt->initial, NGTCP2_CONNECTION_REFUSED, attempt->remote);
}

// --- connecting ---

Result<std::shared_ptr<ConnectionCore>> EndpointCore::connect(const asio::ip::udp::endpoint& remote,
                                                              std::string_view server_name,
                                                              std::shared_ptr<const ClientConfig> config,
                                                              async::LoopSeat seat) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return NorvaneQuicError::connect("endpoint stopping");
  }
  if (remote.port() == 0 || remote.address().is_unspecified())
    return NorvaneQuicError::connect("invalid remote address: " + remote.address().to_string() + ":" +
                                     std::to_string(remote.port()));
  SocketAddress destination = SocketAddress::from_endpoint(remote);
  if (socket_->is_v6()) {
    if (destination.is_v4()) {
      if (!socket_->carries_v4_mapped())
        return NorvaneQuicError::connect("invalid remote address: IPv4 peer on an IPv6-only socket");
      destination = destination.mapped_to_v6();
    }
  } else if (destination.is_v6()) {
    return NorvaneQuicError::connect("invalid remote address: IPv6 peer on an IPv4 socket");
  }
  if (!config) config = client_;
  auto tls = config->new_session(server_name, tls::TransportMode::Quic);
  if (!tls) return std::move(tls).error();
  auto context = context_for(destination, std::move(seat));
  context.params = &config->transport_params();
  context.config = std::move(config);
  context.tls = std::move(tls).value();
  return ConnectionCore::connect(std::move(context));
}

// --- closing ---

void EndpointCore::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  std::vector<std::shared_ptr<PendingAttempt>> queued;
  std::vector<std::shared_ptr<ConnectionCore>> connections;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queued.assign(accept_queue_.begin(), accept_queue_.end());
    accept_queue_.clear();
    connections.reserve(routes_.size());
    for (const auto& [id, connection] : routes_) connections.push_back(connection);
    accept_wakers_.wake_all();
  }
  for (const auto& attempt : queued) refuse(attempt);
  std::sort(connections.begin(), connections.end());
  connections.erase(std::unique(connections.begin(), connections.end()), connections.end());
  const auto wait_until = std::chrono::steady_clock::now() + ConnectionCore::kEndpointCloseWait;
  for (const auto& connection : connections) connection->close_for_endpoint(code, reason, wait_until);
  // Each close has been sent once. The port is given back now, not after the closing periods:
  // whoever closed the endpoint may bind it again at once. A peer whose copy of the close is lost
  // ends by its idle timeout.
  socket_->close();
}

void EndpointCore::on_user_handles_gone() {
  close(0, {});
  std::lock_guard lock(mutex_);
  released_ = true;
  stop_if_done_locked();
}

bool EndpointCore::should_stop_locked() const { return released_ && live_connections_ == 0; }

void EndpointCore::stop_if_done_locked() {
  if (!should_stop_locked() || stopping_) return;
  stopping_ = true;
  // Wakes the receive loop, which then sees that it is done.
  asio::post(executor_, [self = shared_from_this()] { self->socket_->cancel_waits(); });
  wake_readers();
}

// --- for connections ---

bool EndpointCore::register_connection(const std::shared_ptr<ConnectionCore>& connection, const ConnectionId& id) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  routes_[id] = connection;
  connections_.store(++live_connections_, std::memory_order_relaxed);
  return true;
}

bool EndpointCore::adopt_attempt(const std::shared_ptr<PendingAttempt>& attempt,
                                 const std::shared_ptr<ConnectionCore>& connection,
                                 std::span<const ConnectionId> ids) {
  std::lock_guard lock(mutex_);
  if (closed_ || attempt->settled) return false;
  attempt->settled = true;
  attempts_.erase(attempt->initial.dcid);
  for (const ConnectionId& id : ids) routes_[id] = connection;
  connections_.store(++live_connections_, std::memory_order_relaxed);
  ++inbound_connections_;
  return true;
}

void EndpointCore::route(const ConnectionId& id, const std::shared_ptr<ConnectionCore>& connection) {
  std::lock_guard lock(mutex_);
  routes_[id] = connection;
}

void EndpointCore::unroute(const ConnectionId& id) {
  std::lock_guard lock(mutex_);
  routes_.erase(id);
}

void EndpointCore::connection_finished(const ConnectionCore* connection, std::span<const ConnectionId> ids,
                                       std::span<const StatelessResetToken> tokens) {
  std::lock_guard lock(mutex_);
  for (const ConnectionId& id : ids) routes_.erase(id);
  for (const StatelessResetToken& token : tokens)
    if (auto it = reset_watch_.find(token); it != reset_watch_.end() && it->second.get() == connection)
      reset_watch_.erase(it);
  if (live_connections_ > 0) --live_connections_;
  if (connection->inbound() && inbound_connections_ > 0) --inbound_connections_;
  connections_.store(live_connections_, std::memory_order_relaxed);
  stop_if_done_locked();
}

void EndpointCore::watch_reset_token(const StatelessResetToken& token,
                                     const std::shared_ptr<ConnectionCore>& connection) {
  std::lock_guard lock(mutex_);
  reset_watch_[token] = connection;
}

void EndpointCore::unwatch_reset_token(const StatelessResetToken& token, const ConnectionCore* connection) {
  std::lock_guard lock(mutex_);
  if (auto it = reset_watch_.find(token); it != reset_watch_.end() && it->second.get() == connection)
    reset_watch_.erase(it);
}

StatelessResetToken EndpointCore::reset_token(const ConnectionId& id) const {
  return stateless_reset_token(reset_secret_, id);
}

void EndpointCore::request_writable(std::weak_ptr<ConnectionCore> connection) {
  std::lock_guard lock(mutex_);
  write_waiters_.push_back(std::move(connection));
  if (write_wait_armed_) return;
  write_wait_armed_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->socket_->async_wait(PacketPort::Wait::Writable, [self](const std::error_code&) {
      asio::dispatch(self->executor_, [self] {
        std::vector<std::weak_ptr<ConnectionCore>> waiters;
        {
          std::lock_guard lock(self->mutex_);
          waiters.swap(self->write_waiters_);
          self->write_wait_armed_ = false;
        }
        for (auto& waiter : waiters)
          if (auto connection = waiter.lock()) connection->on_writable();
      });
    });
  });
}

}  // namespace nq::transport
