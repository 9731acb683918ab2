/*
 * Wraps the shared EndpointCore in handles that settle themselves when dropped. Binding or opening
 * builds the TLS configurations, creates the core and puts it behind a lease; that leased pointer
 * is then copied into the attempts and pending handshakes, so any of them keeps the endpoint open.
 * An inbound peer goes from try_accept through accept to a PendingConnection, an outbound one
 * starts at start_connect, and both end in take_result, which passes the lease on to the
 * connection. Waiting coroutines subscribe a waker first and test the state afterwards.
 */
#include "transport/quic_endpoint.hpp"

#include "transport/endpoint_core.hpp"

namespace nq::transport {
namespace {

// The user handles' shared state: when the last one goes, the endpoint closes.
struct EndpointLease {
  explicit EndpointLease(std::shared_ptr<EndpointCore> endpoint) noexcept : core(std::move(endpoint)) {}
  // A copy would run the destructor twice for one core and announce the end of the user handles
  // while some still exist.
  EndpointLease(const EndpointLease&) = delete;
  EndpointLease& operator=(const EndpointLease&) = delete;
  ~EndpointLease() {
    try {
      core->on_user_handles_gone();
    } catch (...) {
      // Only memory exhaustion gets here; the connections then end by their idle timeouts.
    }
  }

  std::shared_ptr<EndpointCore> core;
};

// Uses shared_ptr's aliasing constructor: the result points at the core but owns the lease. Copies
// therefore count users of the lease, not owners of the core, and on_user_handles_gone runs when
// the last copy goes, even if other owners still hold the core itself.
std::shared_ptr<EndpointCore> user_handle(std::shared_ptr<EndpointCore> core) {
  // Read before the move on the next line leaves core null.
  EndpointCore* raw = core.get();
  auto lease = std::make_shared<EndpointLease>(std::move(core));
  return std::shared_ptr<EndpointCore>(std::move(lease), raw);
}

// A view, not a copy: the text must outlive every use of the result.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// --- IncomingAttempt ---

IncomingAttempt::IncomingAttempt(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<PendingAttempt> attempt,
                                 async::LoopSeat seat) noexcept
    : endpoint_(std::move(endpoint)), attempt_(std::move(attempt)), seat_(std::move(seat)) {}

// The attempt held so far is refused before it is overwritten, or its peer would be left without
// an answer. The self check matters for the same reason: moving an attempt onto itself would
// refuse it.
IncomingAttempt& IncomingAttempt::operator=(IncomingAttempt&& other) noexcept {
  if (this != &other) {
    refuse();
    endpoint_ = std::move(other.endpoint_);
    attempt_ = std::move(other.attempt_);
    seat_ = std::move(other.seat_);
  }
  return *this;
}

IncomingAttempt::~IncomingAttempt() { refuse(); }

// Settles the attempt at most once. A null attempt_ means it was refused, accepted or moved away,
// so the destructor can call this unconditionally. The reset comes after the catch, so a refusal
// that threw is not tried again.
void IncomingAttempt::refuse() {
  if (!attempt_) return;
  try {
    endpoint_->refuse(attempt_);
  } catch (...) {
    // Unanswered, the peer gives up after its handshake timeout.
  }
  attempt_.reset();
}

asio::ip::udp::endpoint IncomingAttempt::remote_address() const {
  return attempt_ ? attempt_->remote.to_endpoint() : asio::ip::udp::endpoint{};
}

// --- PendingConnection ---

PendingConnection::PendingConnection(std::shared_ptr<ConnectionCore> core, std::shared_ptr<const void> endpoint_lease,
                                     HandshakeTicket ticket) noexcept
    : core_(std::move(core)), endpoint_lease_(std::move(endpoint_lease)), ticket_(std::move(ticket)) {}

PendingConnection& PendingConnection::operator=(PendingConnection&& other) noexcept {
  if (this != &other) {
    if (core_) core_->abandon();
    core_ = std::move(other.core_);
    endpoint_lease_ = std::move(other.endpoint_lease_);
    ticket_ = std::move(other.ticket_);
  }
  return *this;
}

PendingConnection::~PendingConnection() {
  // Null after a move or once take_result has handed out the outcome; there is then nothing left
  // to abandon.
  if (!core_) return;
  try {
    core_->abandon();
  } catch (...) {
    // As for IncomingAttempt::refuse.
  }
}

// Also true when the result is already taken. Otherwise wait() would suspend for a handshake that
// can no longer report to this object; this way it goes on to take_result and returns that error.
bool PendingConnection::ready() const {
  return !core_ || core_->handshake_state() != ConnectionCore::Handshake::Pending;
}

// Absent means only "still running". After the result has been taken, a further call returns the
// "already taken" error, not an absent value.
std::optional<Result<QuicConnection>> PendingConnection::try_result() {
  if (!ready()) return std::nullopt;
  return take_result();
}

Result<QuicConnection> PendingConnection::take_result() {
  if (!core_) return NorvaneQuicError::connection("handshake result already taken");
  // Read once, so that releasing the ticket and choosing the branch rest on the same state even if
  // the handshake finishes in between.
  const auto state = core_->handshake_state();
  // Either outcome ends the handshake's share of those in flight. While it is pending, the ticket
  // and core_ both stay, so an early call costs nothing and the result can still be taken later.
  if (state != ConnectionCore::Handshake::Pending) ticket_.release();
  switch (state) {
    case ConnectionCore::Handshake::Pending:
      return NorvaneQuicError::connection("handshake still in progress");
    case ConnectionCore::Handshake::Failed: {
      // Fetched while core_ still holds the connection; the reset after it marks the result as
      // taken.
      auto reason = core_->closed_reason();
      core_.reset();
      return NorvaneQuicError::connection(reason ? reason->to_string() : "closed");
    }
    case ConnectionCore::Handshake::Established:
      break;
  }
  // The lease moves into the connection's own handle, so an established connection keeps the
  // endpoint open after this object is gone. Clearing core_ next stops the destructor from
  // abandoning the connection just handed over.
  auto handle = core_->user_handle(std::move(endpoint_lease_));
  core_.reset();
  // On failure the handle goes with the error, which closes the connection.
  return QuicConnection::from_transport(std::move(handle));
}

// Absent in three cases: the handshake is running, it succeeded, or the result was taken. A caller
// that wants the structured reason must ask before take_result, which reduces it to text.
std::optional<ConnectionError> PendingConnection::error() const {
  if (!core_ || core_->handshake_state() != ConnectionCore::Handshake::Failed) return std::nullopt;
  return core_->closed_reason();
}

void PendingConnection::subscribe(std::weak_ptr<async::Waker> waker) {
  if (core_) core_->subscribe(std::move(waker));
}

// Subscribes before the first ready() test, so a handshake that finishes between the two is not
// missed. The loop tests again after each wake, since a wake alone does not prove completion. The
// coroutine uses this object throughout, so the PendingConnection must stay in place until it
// ends.
asio::awaitable<Result<QuicConnection>> PendingConnection::wait() {
  auto waker = async::Waker::create();
  subscribe(waker);
  while (!ready()) co_await waker->wait();
  co_return take_result();
}

// --- QuicEndpoint ---

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointCore> core, std::shared_ptr<const RpkIdentity> identity,
                           QuicConfig config, std::optional<TrustPolicy> server_policy,
                           std::optional<TrustPolicy> client_policy)
    : core_(std::move(core)),
      identity_(std::move(identity)),
      config_(std::move(config)),
      server_policy_(std::move(server_policy)),
      client_policy_(std::move(client_policy)) {}

Result<QuicEndpoint> QuicEndpoint::bind_client(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                               std::shared_ptr<const RpkIdentity> identity, TrustPolicy client_policy,
                                               QuicConfig config) {
  // Built from identity, policy and configuration while they are intact; they are moved into the
  // endpoint only at the end. A TLS error returns here before a socket is bound.
  auto client = config.build_client_config(identity, client_policy);
  if (!client) return std::move(client).error();
  // With no server configuration the core is outbound only, which is also why the endpoint's
  // server policy stays empty.
  auto core = EndpointCore::bind(context, address, true, nullptr, std::move(client).value());
  if (!core) return std::move(core).error();
  return QuicEndpoint(user_handle(std::move(core).value()), std::move(identity), std::move(config), std::nullopt,
                      std::move(client_policy));
}

namespace {

// An accepting endpoint's two TLS configurations.
struct DualConfigs {
  std::shared_ptr<const ServerConfig> server;
  std::shared_ptr<const ClientConfig> client;
};

// Builds both configurations before the callers create a core, so a TLS error leaves no endpoint
// behind. The server's comes first: if both would fail, its error is the one reported.
Result<DualConfigs> dual_configs(const QuicConfig& config, const std::shared_ptr<const RpkIdentity>& identity,
                                 const TrustPolicy& server_policy, const TrustPolicy& client_policy) {
  auto server = config.build_server_config(identity, server_policy);
  if (!server) return std::move(server).error();
  auto client = config.build_client_config(identity, client_policy);
  if (!client) return std::move(client).error();
  return DualConfigs{std::move(server).value(), std::move(client).value()};
}

}  // namespace

Result<QuicEndpoint> QuicEndpoint::bind_dual(asio::io_context& context, const asio::ip::udp::endpoint& address,
                                             std::shared_ptr<const RpkIdentity> identity, TrustPolicy server_policy,
                                             TrustPolicy client_policy, QuicConfig config) {
  auto configs = dual_configs(config, identity, server_policy, client_policy);
  if (!configs) return std::move(configs).error();
  auto core = EndpointCore::bind(context, address, false, std::move(configs->server), std::move(configs->client));
  if (!core) return std::move(core).error();
  return QuicEndpoint(user_handle(std::move(core).value()), std::move(identity), std::move(config),
                      std::move(server_policy), std::move(client_policy));
}

Result<QuicEndpoint> QuicEndpoint::open_dual(asio::io_context& context, std::shared_ptr<PacketPort> port,
                                             std::shared_ptr<const EngineClock> clock,
                                             std::shared_ptr<ProtocolRandom> random,
                                             std::shared_ptr<const RpkIdentity> identity, TrustPolicy server_policy,
                                             TrustPolicy client_policy, QuicConfig config) {
  auto configs = dual_configs(config, identity, server_policy, client_policy);
  if (!configs) return std::move(configs).error();
  // The core runs on a seat taken from the caller's context and uses the supplied port, so there
  // is no bind step and no I/O error to pass on.
  auto core = EndpointCore::open(async::LoopSeat::take(context, async::SeatKind::Endpoint), std::move(port),
                                 std::move(clock), std::move(random), std::move(configs->server),
                                 std::move(configs->client));
  return QuicEndpoint(user_handle(std::move(core)), std::move(identity), std::move(config), std::move(server_policy),
                      std::move(client_policy));
}

Result<asio::ip::udp::endpoint> QuicEndpoint::local_addr() const { return core_->local_addr(); }

asio::any_io_executor QuicEndpoint::executor() const { return core_->executor(); }

async::LoopSeat QuicEndpoint::place_connection() const { return core_->place_connection(); }

std::optional<IncomingAttempt> QuicEndpoint::try_accept() {
  auto attempt = core_->try_accept();
  if (!attempt) return std::nullopt;
  // The attempt gets a copy of the leased core_, so it can still be refused after the last
  // QuicEndpoint is gone. Its seat is chosen now, not in accept, so that executor() can name the
  // loop before the caller decides.
  return IncomingAttempt(core_, std::move(attempt), core_->place_connection());
}

bool QuicEndpoint::accept_ready() const { return core_->accept_ready(); }
bool QuicEndpoint::accept_closed() const { return core_->accept_closed(); }
void QuicEndpoint::subscribe_accept(std::weak_ptr<async::Waker> waker) { core_->subscribe_accept(std::move(waker)); }

// The waker is subscribed once, before the first test, so an attempt queued between a test and the
// wait still wakes it. A wake may find nothing, for instance when another accepter took the
// attempt, and the loop then waits again. The endpoint object must outlive the coroutine, which
// uses it after every wake.
asio::awaitable<std::optional<IncomingAttempt>> QuicEndpoint::accept_incoming() {
  auto waker = async::Waker::create();
  subscribe_accept(waker);
  for (;;) {
    if (auto attempt = try_accept()) co_return attempt;
    if (accept_closed()) co_return std::nullopt;
    co_await waker->wait();
  }
}

Result<PendingConnection> QuicEndpoint::accept(IncomingAttempt attempt) {
  if (!attempt.attempt_) return NorvaneQuicError::connection("attempt already settled");
  // Emptying attempt_ disarms the destructor of the parameter, which would otherwise refuse the
  // attempt when this function returns.
  auto pending = std::move(attempt.attempt_);
  // The attempt's place among the handshakes in flight goes on with its handshake (or, on failure,
  // goes now).
  HandshakeTicket ticket = std::move(pending->ticket);
  // Runs on this endpoint's core, not the one stored in the attempt, so the attempt must come from
  // this endpoint or a copy of it.
  auto connection = core_->accept(pending, std::move(attempt.seat_));
  if (!connection) return NorvaneQuicError::connection(connection.error().detail());
  return PendingConnection(std::move(connection).value(), core_, std::move(ticket));
}

// The attempt and the pending handshake live in the coroutine's frame, so destroying the coroutine
// early refuses the one or abandons the other.
asio::awaitable<Result<QuicConnection>> QuicEndpoint::finish_incoming(IncomingAttempt attempt) {
  auto pending = accept(std::move(attempt));
  if (!pending) co_return std::move(pending).error();
  co_return co_await pending.value().wait();
}

Result<PendingConnection> QuicEndpoint::start_connect(const asio::ip::udp::endpoint& remote,
                                                      const std::string& server_name,
                                                      const std::optional<PeerId>& expected) {
  return start_connect(remote, server_name, expected, place_connection());
}

Result<PendingConnection> QuicEndpoint::start_connect(const asio::ip::udp::endpoint& remote,
                                                      const std::string& server_name,
                                                      const std::optional<PeerId>& expected, async::LoopSeat seat) {
  std::shared_ptr<const ClientConfig> config;
  // Without an expected peer the pointer stays null and the endpoint's own client policy applies.
  // With one, a configuration pinned to that peer serves this attempt alone.
  if (expected) config = core_->client_config().with_policy(TrustPolicy::pinned(*expected));
  auto connection = core_->connect(remote, server_name, std::move(config), std::move(seat));
  if (!connection) return std::move(connection).error();
  // No ticket is passed: only inbound handshakes count towards those in flight.
  return PendingConnection(std::move(connection).value(), core_);
}

// Parameters are taken by value because the body may start after the caller's arguments are gone.
// The endpoint itself is needed only for start_connect; from then on the pending handshake holds
// the lease.
asio::awaitable<Result<QuicConnection>> QuicEndpoint::connect(asio::ip::udp::endpoint remote, std::string server_name,
                                                              std::optional<PeerId> expected) {
  auto pending = start_connect(remote, server_name, expected);
  if (!pending) co_return std::move(pending).error();
  co_return co_await pending.value().wait();
}

void QuicEndpoint::close(std::uint64_t app_code, std::string_view reason) { core_->close(app_code, bytes_of(reason)); }

}  // namespace nq::transport
