#include "transport/connection_core.hpp"

#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "async/waker.hpp"
#include "config/limits.hpp"
#include "tls/tls_session.hpp"
#include "transport/connection_internals.hpp"
#include "transport/endpoint_core.hpp"
#include "transport/udp_socket.hpp"

namespace nq::transport {

using namespace connection_detail;

namespace {

// Room for a closing packet; a client's must reach the 1200 bytes of a padded Initial.
constexpr std::size_t kClosePacketSize = 1500;
// Batches of at least this size go through the inbox; it holds at most connection_inbox_bytes.
constexpr std::size_t kInboxHandOffBytes = 16 * 1024;
// Received bytes of a short drain turn (some 45 datagrams of a full path): the loop reads again
// within some 50 us.
constexpr std::size_t kDrainTurnBytes = 64 * 1024;
// Inbox capacity, and idle receive chunks, each kept once the connection has gone quiet.
constexpr std::size_t kQuietKeptBytes = 256 * 1024;
// Received bytes processed per hold of the lock.
constexpr std::size_t kReceiveBytesPerLock = 128 * 1024;
// The closing and draining periods last three probe timeouts (RFC 9000, section 10.2).
constexpr std::uint64_t kClosingPtos = 3;
constexpr std::uint8_t kAlertInternalError = 80;
// The peer's reset tokens in use the endpoint watches for one connection (ngtcp2 keeps a few IDs
// of the peer's in use at once: the current one and those of paths being validated).
constexpr std::size_t kMaxWatchedResetTokens = 8;
// How often an endpoint's close looks again whether a busy connection's engine is free.
constexpr std::chrono::microseconds kCloseWaitPoll{100};

}  // namespace

// The user handle's shared state: when the last handle goes, the connection is closed.
struct ConnectionCore::UserLease {
  UserLease(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<const void> endpoint) noexcept
      : core(std::move(connection)), endpoint_lease(std::move(endpoint)) {}
  UserLease(const UserLease&) = delete;
  UserLease& operator=(const UserLease&) = delete;
  std::shared_ptr<ConnectionCore> core;
  std::shared_ptr<const void> endpoint_lease;
  ~UserLease() {
    try {
      core->on_user_handles_gone();
    } catch (...) {
      // Closing only fails when memory runs out; the connection then ends by its idle timeout.
    }
  }
};

ConnectionCore::Context::Context(async::LoopSeat owner) noexcept : seat(std::move(owner)) {}

ConnectionCore::ConnectionCore(Private, Context context, bool server)
    : seat_(std::move(context.seat)),
      executor_(seat_.executor()),
      server_(server),
      endpoint_(context.endpoint),
      socket_(std::move(context.socket)),
      clock_(std::move(context.clock)),
      random_(std::move(context.random)),
      send_scratch_(std::move(context.send_scratch)),
      traffic_(std::move(context.traffic)),
      traffic_side_(context.traffic_side),
      config_(std::move(context.config)),
      params_(context.params),
      tls_(std::move(context.tls)),
      local_(socket_->local_address()),
      remote_(context.remote),
      streams_(server, params_->max_streams_bidi, params_->max_streams_uni),
      datagrams_in_(params_->datagram_receive_buffer_size.value_or(0)),
      datagrams_out_(params_->datagram_send_buffer_size) {}

ConnectionCore::~ConnectionCore() {
  // No drain runs any more (each holds the connection): a backlog counted ends with it.
  if (backlogged_.load(std::memory_order_relaxed))
    if (auto endpoint = endpoint_.lock()) endpoint->backlog_ended();
}

// --- creation ---

Status ConnectionCore::start_locked(Ngtcp2Session::Setup setup) {
  setup.params = params_;
  const std::size_t first_hop = socket_->first_hop_payload(remote_);
  // On this host the kernel knows the whole path; elsewhere only its first hop.
  (remote_.is_loopback() ? setup.known_path_payload : setup.first_hop_payload) = first_hop;
  setup.local = local_;
  setup.remote = remote_;
  setup.tls = tls_.get();
  setup.events = this;
  setup.now = clock_->now();
  setup.random = random_.get();
  auto session = Ngtcp2Session::create(setup);
  if (!session) return std::move(session).error();
  session_ = std::move(session).value();
  return ok_status();
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::connect(Context context) {
  auto endpoint = context.endpoint;
  auto core = std::make_shared<ConnectionCore>(Private{}, std::move(context), false);
  std::lock_guard lock(core->mutex_);
  Ngtcp2Session::Setup setup;
  setup.dcid = ConnectionId::random();
  setup.scid = ConnectionId::random();
  setup.version = client_version();
  if (!endpoint->register_connection(core, setup.scid)) return NorvaneQuicError::connect("endpoint stopping");
  core->registered_ = true;
  core->routed_ids_.push_back(setup.scid);
  auto started = core->start_locked(setup);
  if (!started) {
    core->finish_locked();
    return std::move(started).error();
  }
  // The first flight leaves from whichever worker is free, not after the rest of the caller's turn.
  core->schedule_flush_locked(FlushOn::AnyThread);
  return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::accept(Context context,
                                                               std::shared_ptr<PendingAttempt> attempt) {
  auto endpoint = context.endpoint;
  auto core = std::make_shared<ConnectionCore>(Private{}, std::move(context), true);
  std::lock_guard lock(core->mutex_);
  Ngtcp2Session::Setup setup;
  setup.server = true;
  setup.dcid = attempt->initial.scid;
  setup.scid = ConnectionId::random();
  setup.version = attempt->initial.version;
  setup.original_dcid = attempt->original_dcid;
  if (attempt->retried) {
    setup.retry_scid = attempt->initial.dcid;
    setup.token = attempt->token;
  }
  setup.reset_token = endpoint->reset_token(setup.scid);
  const ConnectionId ids[] = {setup.scid, attempt->initial.dcid};
  if (!endpoint->adopt_attempt(attempt, core, ids)) return NorvaneQuicError::connect("endpoint closed");
  core->registered_ = true;
  core->routed_ids_.assign(std::begin(ids), std::end(ids));
  auto started = core->start_locked(setup);
  if (!started) {
    core->finish_locked();
    return std::move(started).error();
  }
  // Settled: the endpoint no longer touches the attempt's datagrams.
  const Timestamp now = core->clock_->now();
  for (const auto& datagram : attempt->datagrams) core->receive_locked(Arrival{datagram, &core->remote_}, now);
  attempt->datagrams.clear();
  core->after_session_calls_locked();
  core->schedule_flush_locked(FlushOn::AnyThread);  // as in connect
  return core;
}

std::shared_ptr<ConnectionCore> ConnectionCore::user_handle(std::shared_ptr<const void> endpoint_lease) {
  std::lock_guard lock(mutex_);
  if (auto handle = user_handle_.lock()) return handle;
  auto lease = std::make_shared<UserLease>(shared_from_this(), std::move(endpoint_lease));
  std::shared_ptr<ConnectionCore> handle(lease, this);
  user_handle_ = handle;
  return handle;
}

std::shared_ptr<ConnectionCore> ConnectionCore::handle_locked() {
  if (auto handle = user_handle_.lock()) return handle;
  return shared_from_this();
}

ConnectionCore::Handshake ConnectionCore::handshake_state() const {
  std::lock_guard lock(mutex_);
  if (established_) return Handshake::Established;
  if (closed_) return Handshake::Failed;
  return Handshake::Pending;
}

// --- receiving ---

void ConnectionCore::deliver(std::span<const Arrival> arrivals, ReceiveBatchPool* lender) {
  std::size_t bytes = 0;
  for (const Arrival& arrival : arrivals) bytes += arrival.data.size();
  seat_.count_traffic(bytes);
  const bool on_owner = !seat_.single_threaded() || seat_.on_owner_thread();
  std::optional<asio::any_io_executor> drainer;
  bool on_receive_loop = false;
  if (!on_owner) {
    drainer = executor_;
  } else if (bytes >= kInboxHandOffBytes) {
    // A large batch is decrypted by this loop, in short drain turns between the reads while
    // another connection of the endpoint is not backlogged: processed here and now, the batch
    // would hold up the receive loop that delivers that one's packets too. Otherwise it is
    // processed at once, on the thread whose cache the kernel's copy just filled. (Decrypting on
    // the other worker, when that one owned no connection, cost a bulk receiver 20 to 35 % more
    // CPU per byte for no gain in rate: each byte then crossed between the cores twice.)
    const auto endpoint = endpoint_.lock();
    if (endpoint && endpoint->has_other_connection_not_backlogged(backlogged_.load(std::memory_order_relaxed))) {
      drainer = executor_;
      on_receive_loop = true;
    }
  }
  const auto where = drainer;
  // A small batch is copied: holding it in place would keep a whole receive batch (1 MiB) from the
  // receive loop for a few bytes, and have the endpoint allocate another.
  if (bytes < kInboxHandOffBytes) lender = nullptr;
  switch (inbox_.offer(arrivals, bytes, std::move(drainer), lender)) {
    case ConnectionInbox::Offer::Process:
      receive(arrivals);
      return;
    case ConnectionInbox::Offer::Drain:
      // Read by the drainer only; written again only once it has caught up (under the inbox's
      // lock), which takes a new Drain offer.
      drain_on_receive_loop_ = on_receive_loop;
      drained_unflushed_ = 0;
      // The connection stays counted as backlogged from a drain that needed a second turn until one
      // is over in its first: between two drains of a steady flow it is not caught up for long.
      if (drain_turns_ == 1 && backlogged_.exchange(false, std::memory_order_relaxed)) {
        if (auto endpoint = endpoint_.lock()) endpoint->backlog_ended();
      }
      drain_turns_ = 0;
      asio::post(*where, [self = shared_from_this()] { self->drain_inbox(); });
      return;
    case ConnectionInbox::Offer::Queued:
    case ConnectionInbox::Offer::Dropped:
      return;
  }
}

// One turn takes what the inbox holds and posts the next. On the receive loop's own thread, while
// another connection of the endpoint is not backlogged, a turn takes a slice only, so that the
// loop reads again soon: that connection's packets wait in the socket meanwhile, behind this
// one's. Whole turns otherwise, since each turn (and each read between turns) has a cost of its
// own. A whole turn is followed by a flush; after slices, the acknowledgements go out every
// kReceiveBytesPerLock, as within one long batch, and when the drain has caught up: a flush (and
// an ACK packet) after every slice would cost more than the slices.
void ConnectionCore::drain_inbox() {
  // Once begin_turn has said the drain is over, a new one may start on another thread at once and
  // set the drain's members afresh: what the end needs is read before.
  const bool unflushed = drained_unflushed_ != 0;
  std::size_t turn = ConnectionInbox::kWholeTurn;
  if (drain_on_receive_loop_) {
    const auto endpoint = endpoint_.lock();
    if (endpoint && endpoint->has_other_connection_not_backlogged(backlogged_.load(std::memory_order_relaxed)))
      turn = kDrainTurnBytes;
  }
  asio::any_io_executor drainer;
  if (!inbox_.begin_turn(drain_arrivals_, drainer, turn)) {
    if (unflushed) {
      std::lock_guard lock(mutex_);
      schedule_flush_locked(std::exchange(reader_woken_, false) ? FlushOn::ThisThread : FlushOn::AnyThread);
    }
    return;
  }
  // A drain that needs a second turn is behind the data.
  if (++drain_turns_ == 2 && !backlogged_.exchange(true, std::memory_order_relaxed)) {
    // Counted only where it can be uncounted: an endpoint gone counts nothing.
    if (auto endpoint = endpoint_.lock()) {
      endpoint->backlog_started();
    } else {
      backlogged_.store(false, std::memory_order_relaxed);
    }
  }
  for (const Arrival& arrival : drain_arrivals_) drained_unflushed_ += arrival.data.size();
  const bool flush = turn == ConnectionInbox::kWholeTurn || drained_unflushed_ >= kReceiveBytesPerLock;
  if (flush) drained_unflushed_ = 0;
  receive(drain_arrivals_, flush);
  asio::post(drainer, [self = shared_from_this()] { self->drain_inbox(); });
}

void ConnectionCore::receive(std::span<const Arrival> arrivals, bool flush) {
  std::unique_lock lock(mutex_);
  Timestamp now = clock_->now();
  data_received_ = false;
  std::size_t bytes = 0;
  for (const Arrival& arrival : arrivals) {
    // A long batch lets readers and senders of this connection in now and then, and has its
    // acknowledgements sent meanwhile: the peer's congestion window may be smaller than the batch.
    if (bytes >= kReceiveBytesPerLock) {
      after_session_calls_locked();
      schedule_flush_locked(FlushOn::AnyThread);
      lock.unlock();
      lock.lock();
      now = clock_->now();
      bytes = 0;
    }
    receive_locked(arrival, now);
    bytes += arrival.data.size();
  }
  // A close asked for during the batch goes out now, even if no handler runs after this one.
  take_close_request_locked();
  after_session_calls_locked();
  if (!flush) return;
  // A lone packet with data is likely answered soon: its acknowledgement waits for the reply (see
  // AckHold), with the timer set for the hold's end.
  if (ack_hold_.on_receive(now, arrivals.size(), std::exchange(data_received_, false), quiet_locked())) {
    reader_woken_ = false;
    arm_timer_locked();
    return;
  }
  // A reader this batch gave data resumes on this thread next; when the flush follows it there, a
  // reply it writes leaves at once. Otherwise (handshakes, acknowledgements), on a loop that
  // several threads run, another of them sends while this thread goes on reading.
  schedule_flush_locked(std::exchange(reader_woken_, false) ? FlushOn::ThisThread : FlushOn::AnyThread);
}

// Nothing of ours in flight (no loss to find, no window to open), waiting for the socket, or
// waiting to be sent (a stream the peer's credit may just have unblocked).
bool ConnectionCore::quiet_locked() const {
  return phase_ == Phase::Established && !tx_busy_ && !waiting_writable_ && backlog_.empty() &&
         streams_.idle_for_sending() && session_->nothing_in_flight();
}

void ConnectionCore::receive_locked(const Arrival& arrival, Timestamp now) {
  switch (phase_) {
    case Phase::Finished:
    case Phase::Draining:
      return;
    case Phase::Closing:
      // Late packets get our close again, less often as more arrive (1st, 2nd, 4th, 8th, ...).
      ++packets_while_closing_;
      if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0) send_close_packet_locked();
      return;
    case Phase::Handshaking:
    case Phase::Established:
      break;
  }
  const auto outcome = session_->read(local_, *arrival.source, arrival.data, now);
  switch (outcome.status) {
    case Ngtcp2Session::ReadStatus::Ok:
      if (established_ && tls_) release_tls_locked();
      return;
    case Ngtcp2Session::ReadStatus::Draining: {
      if (reset_received_) {
        closed_ = ConnectionError::of_kind(ConnectionError::Kind::Reset);
      } else {
        auto peer = session_->peer_close();
        closed_ = peer.application ? ConnectionError::application_closed(peer.code, std::move(peer.reason))
                                   : ConnectionError::connection_closed(peer.code, std::move(peer.reason));
      }
      enter_draining_locked(now);
      return;
    }
    case Ngtcp2Session::ReadStatus::TlsFailure: {
      // A refusal by our verifier reaches ngtcp2 as bad_certificate; the alert it meant wins.
      std::uint8_t alert = tls_ ? tls_->wanted_alert() : 0;
      if (alert == 0) alert = session_->tls_alert();
      if (alert == 0) alert = kAlertInternalError;
      closed_ = ConnectionError::transport_error(0x100U | alert,
                                                 "TLS handshake failed, sent alert " + std::to_string(alert));
      enter_closing_locked(session_->write_alert_close(close_buffer_locked(), alert, now), now);
      return;
    }
    case Ngtcp2Session::ReadStatus::VersionMismatch:
      closed_ = ConnectionError::of_kind(ConnectionError::Kind::VersionMismatch);
      finish_locked();
      return;
    case Ngtcp2Session::ReadStatus::Drop:
      closed_ = ConnectionError::transport_error(0, "connection dropped: " + Ngtcp2Session::describe(outcome.liberr));
      finish_locked();
      return;
    case Ngtcp2Session::ReadStatus::Failed:
      fail_locked(outcome.liberr, now);
      return;
  }
}

// --- timers ---

void ConnectionCore::arm_timer_locked() {
  Timestamp deadline = kNoExpiry;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    deadline = period_end_;
  } else if (phase_ != Phase::Finished) {
    deadline = ack_hold_.deadline(session_->expiry());
  }
  // What is due already runs next on the loop, and the armed timer stays as it is: setting a timer
  // for a time gone, or moving one, reprograms the CPU's timer, which on a virtual machine costs
  // several microseconds (a flush often leaves ngtcp2's pacing deadline just past).
  if (deadline != kNoExpiry && deadline <= clock_->now()) {
    if (!due_posted_) {
      due_posted_ = true;
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->on_timer(false);
      });
    }
    return;
  }
  // A later deadline leaves the armed timer alone: firing early costs a look at ngtcp2's timers,
  // re-arming on every change would cost a timerfd update per send round.
  if (deadline >= timer_deadline_) return;
  timer_deadline_ = deadline;
  if (!timer_) {
    timer_ = clock_->make_alarm(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_timer(true);
    });
  }
  timer_->arm(deadline);
}

void ConnectionCore::on_timer(bool alarm) {
  // A connection that goes quiet keeps no large buffers from its last burst. Its timer fires soon
  // after its traffic stops (acknowledgement delay, probes, keep-alive) and seldom while data flows.
  if (alarm) inbox_.release_if_quiet(kQuietKeptBytes);
  std::unique_lock lock(mutex_);
  if (alarm) {
    timer_deadline_ = kNoExpiry;
    streams_.blocks().trim(kQuietKeptBytes);
  } else {
    due_posted_ = false;
  }
  const Timestamp now = clock_->now();
  switch (phase_) {
    case Phase::Finished:
      return;
    case Phase::Closing:
    case Phase::Draining:
      if (now >= period_end_) {
        finish_locked();
      } else {
        arm_timer_locked();
      }
      return;
    case Phase::Handshaking:
    case Phase::Established:
      break;
  }
  if (ack_hold_.stands_at(now)) {
    arm_timer_locked();  // fired early, for a deadline from before the hold
    return;
  }
  const auto outcome = session_->handle_expiry(now);
  switch (outcome.status) {
    case Ngtcp2Session::ExpiryStatus::Ok:
      flush(lock);
      return;
    case Ngtcp2Session::ExpiryStatus::IdleTimeout:
    case Ngtcp2Session::ExpiryStatus::HandshakeTimeout:
      // The peer is gone: nothing to tell it.
      closed_ = ConnectionError::of_kind(ConnectionError::Kind::TimedOut);
      finish_locked();
      return;
    case Ngtcp2Session::ExpiryStatus::Failed:
      fail_locked(outcome.liberr, now);
      return;
  }
}

// --- ending ---

std::span<std::uint8_t> ConnectionCore::close_buffer_locked() {
  close_packet_.resize(kClosePacketSize);
  return close_packet_;
}

void ConnectionCore::close(std::uint64_t app_code, std::string_view reason) {
  request_close(app_code, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()),
                std::nullopt);
}

void ConnectionCore::close_for_endpoint(std::uint64_t code, std::span<const std::uint8_t> reason,
                                        std::chrono::steady_clock::time_point wait_until) {
  request_close(code, reason, wait_until);
}

// Does not wait for the engine lock (beyond `wait_until`, when given): while another thread holds
// it (a long receive batch, a peer that makes ngtcp2 work hard), the request is left for whoever
// takes the lock next (that work itself, between two slices of its batch, or the handler posted
// here). From then on no datagram is taken, as after the close itself.
void ConnectionCore::request_close(std::uint64_t code, std::span<const std::uint8_t> reason,
                                   std::optional<std::chrono::steady_clock::time_point> wait_until) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // The bounded wait polls: it is rare (the lock is held for short steps but for a batch), and a
  // timed lock on the monotonic clock is invisible to the thread sanitizer.
  while (!lock.owns_lock() && wait_until && std::chrono::steady_clock::now() < *wait_until) {
    std::this_thread::sleep_for(kCloseWaitPoll);
    lock.try_lock();
  }
  if (lock.owns_lock()) {
    close_locked(code, reason);  // after an earlier request, which taking the lock carried out
    return;
  }
  {
    std::lock_guard request(close_request_mutex_);
    if (close_request_) return;
    close_request_.emplace(CloseRequest{code, {reason.begin(), reason.end()}});
  }
  datagrams_out_.close(ConnectionError::of_kind(ConnectionError::Kind::LocallyClosed));
  close_pending_.store(true, std::memory_order_release);
  asio::post(executor_, [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);  // taking it carries the request out
  });
}

void ConnectionCore::on_engine_locked() noexcept {
  if (!close_pending_.load(std::memory_order_acquire)) return;
  try {
    take_close_request_locked();
  } catch (...) {
    // Only memory exhaustion gets here; the connection then ends by its idle timeout.
  }
}

// The request stays recorded once taken, so that a later one, left while the lock is held again,
// is dropped as a close after the first would be.
void ConnectionCore::take_close_request_locked() {
  if (!close_pending_.exchange(false, std::memory_order_acq_rel)) return;
  std::uint64_t code = 0;
  std::vector<std::uint8_t> reason;
  {
    std::lock_guard request(close_request_mutex_);
    if (!close_request_) return;
    code = close_request_->code;
    reason = std::move(close_request_->reason);
  }
  close_locked(code, reason);
}

void ConnectionCore::fail_for_endpoint() {
  std::lock_guard lock(mutex_);
  if (closed_ || phase_ == Phase::Finished) return;
  closed_ = ConnectionError::transport_error(NGTCP2_INTERNAL_ERROR, "internal failure");
  if (!session_) {
    finish_locked();
    return;
  }
  const Timestamp now = clock_->now();
  enter_closing_locked(session_->write_error_close(close_buffer_locked(), NGTCP2_ERR_CALLBACK_FAILURE, now), now);
}

void ConnectionCore::abandon() { close(0, {}); }

void ConnectionCore::on_user_handles_gone() { close(0, {}); }

void ConnectionCore::close_locked(std::uint64_t code, std::span<const std::uint8_t> reason) {
  if (closed_ || phase_ == Phase::Finished) return;
  closed_ = ConnectionError::of_kind(ConnectionError::Kind::LocallyClosed);
  if (!session_) {
    finish_locked();
    return;
  }
  const Timestamp now = clock_->now();
  enter_closing_locked(session_->write_application_close(close_buffer_locked(), std::min(code, kMaxVarint), reason, now),
                       now);
}

void ConnectionCore::fail_locked(int liberr, Timestamp now) {
  closed_ = Ngtcp2Session::is_id_exhaustion(liberr)
                ? ConnectionError::of_kind(ConnectionError::Kind::CidsExhausted)
                : ConnectionError::transport_error(Ngtcp2Session::transport_code(liberr),
                                                   Ngtcp2Session::describe(liberr));
  enter_closing_locked(session_->write_error_close(close_buffer_locked(), liberr, now), now);
}

void ConnectionCore::enter_closing_locked(std::size_t packet_length, Timestamp now) {
  close_packet_.resize(packet_length);
  if (packet_length == 0) {
    finish_locked();  // nothing to repeat to the peer
    return;
  }
  phase_ = Phase::Closing;
  period_end_ = now + kClosingPtos * session_->pto();
  release_buffers_locked();
  wake_everyone_locked();
  send_close_packet_locked();
  arm_timer_locked();
}

void ConnectionCore::enter_draining_locked(Timestamp now) {
  phase_ = Phase::Draining;
  period_end_ = now + kClosingPtos * session_->pto();
  release_buffers_locked();
  wake_everyone_locked();
  arm_timer_locked();
}

void ConnectionCore::send_close_packet_locked() {
  if (close_packet_.empty()) return;
  const OutgoingDatagram datagram{close_packet_, close_packet_.size(), &remote_};
  std::error_code ignored;  // a lost close is repeated when the peer sends again
  socket_->send(std::span(&datagram, 1), ignored);
}

void ConnectionCore::finish_locked() {
  if (phase_ == Phase::Finished) return;
  phase_ = Phase::Finished;
  if (!closed_) closed_ = ConnectionError::of_kind(ConnectionError::Kind::LocallyClosed);
  if (timer_) timer_->cancel();
  timer_deadline_ = kNoExpiry;
  release_buffers_locked();
  wake_everyone_locked();
  if (registered_) {
    registered_ = false;
    if (auto endpoint = endpoint_.lock()) endpoint->connection_finished(this, routed_ids_, peer_reset_tokens_);
    routed_ids_.clear();
    peer_reset_tokens_.clear();
  }
}

// The peer can no longer acknowledge anything and ngtcp2 is not asked to send again, so the
// caller's buffers are let go at once; received data stays readable.
void ConnectionCore::release_buffers_locked() {
  slots_wanted_.store(false, std::memory_order_release);
  streams_.stop_sending();
  next_datagram_.reset();
  datagrams_out_.close(closed_ ? *closed_ : ConnectionError::of_kind(ConnectionError::Kind::LocallyClosed));
  backlog_.clear();
}

void ConnectionCore::wake_everyone_locked() {
  state_wakers_.wake_all();
  datagram_wakers_.wake_all();
  incoming_wakers_.wake_all();
  capacity_wakers_.wake_all();
  streams_.for_each([](StreamState& stream) { stream.wakers.wake_all(); });
}

void ConnectionCore::after_session_calls_locked() {
  publish_datagram_limit_locked();
  const StreamTable::Credit credit = streams_.take_credit();
  if (phase_ == Phase::Handshaking || phase_ == Phase::Established) {
    if (credit.bidi_streams > 0) session_->extend_peer_streams(true, credit.bidi_streams);
    if (credit.uni_streams > 0) session_->extend_peer_streams(false, credit.uni_streams);
    if (credit.connection_bytes > 0) session_->extend_connection_credit(credit.connection_bytes);
  }
  streams_.release_due(phase_ == Phase::Closing || phase_ == Phase::Draining || phase_ == Phase::Finished);
}

// --- handshake and session events ---

void ConnectionCore::established_locked() {
  if (established_ || closed_) return;
  established_ = true;
  phase_ = Phase::Established;
  publish_datagram_limit_locked();  // before anyone learns of the connection
  // A server's HANDSHAKE_DONE is sent before whoever learns of the connection runs (on the owner's
  // loop, handlers run in the order they were posted): that one may close it at once, and a close
  // that overtook HANDSHAKE_DONE would fail the client's handshake instead of closing a connection.
  if (server_) schedule_flush_locked(FlushOn::AnyThread);
  state_wakers_.wake_all();
}

void ConnectionCore::on_handshake_completed() {
  if (tls_) peer_certificates_ = tls_->peer_certificates();
  // A client's TLS handshake completes before the server has judged the client's key; only
  // HANDSHAKE_DONE (handshake confirmed) tells it the server accepted it.
  if (server_) established_locked();
}

// The TLS session is needed only for the handshake: keys, key updates and the peer's identity live
// on without it. Freeing it after the read that established the connection (not inside ngtcp2's
// callbacks, which may still be using it) saves its buffers for the connection's whole life.
void ConnectionCore::release_tls_locked() {
  session_->forget_tls();
  tls_.reset();
}

void ConnectionCore::on_handshake_confirmed() {
  if (!server_) established_locked();
}

void ConnectionCore::on_stateless_reset() { reset_received_ = true; }

ConnectionId ConnectionCore::make_connection_id(StatelessResetToken& token) {
  auto endpoint = endpoint_.lock();
  if (!endpoint) throw std::runtime_error("endpoint gone");
  ConnectionId id = ConnectionId::random();
  token = endpoint->reset_token(id);
  endpoint->route(id, shared_from_this());
  routed_ids_.push_back(id);
  return id;
}

// The endpoint hands us an unroutable packet that ends in one of these: ngtcp2 then tells whether it
// is the peer's stateless reset.
void ConnectionCore::on_peer_reset_token(const StatelessResetToken& token, bool in_use) {
  if (!registered_) return;
  auto endpoint = endpoint_.lock();
  const auto known = std::find(peer_reset_tokens_.begin(), peer_reset_tokens_.end(), token);
  if (in_use) {
    if (known != peer_reset_tokens_.end() || peer_reset_tokens_.size() >= kMaxWatchedResetTokens) return;
    peer_reset_tokens_.push_back(token);
    if (endpoint) endpoint->watch_reset_token(token, shared_from_this());
  } else if (known != peer_reset_tokens_.end()) {
    peer_reset_tokens_.erase(known);
    if (endpoint) endpoint->unwatch_reset_token(token, this);
  }
}

std::size_t ConnectionCore::first_hop_payload() { return socket_->first_hop_payload(remote_); }

void ConnectionCore::on_connection_id_retired(const ConnectionId& id) {
  if (auto endpoint = endpoint_.lock()) endpoint->unroute(id);
  std::erase(routed_ids_, id);
}

void ConnectionCore::on_local_streams_extended(bool) { capacity_wakers_.wake_all(); }

// --- state ---

std::optional<ConnectionError> ConnectionCore::closed_reason() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::vector<std::uint8_t>> ConnectionCore::peer_certificates() const {
  std::lock_guard lock(mutex_);
  return peer_certificates_;
}

asio::ip::udp::endpoint ConnectionCore::remote_address() const {
  std::lock_guard lock(mutex_);
  return remote_.to_endpoint();
}

void ConnectionCore::subscribe(std::weak_ptr<async::Waker> waker) { state_wakers_.add(std::move(waker)); }

asio::awaitable<ConnectionError> ConnectionCore::closed() {
  auto waker = async::Waker::create();
  subscribe(waker);
  for (;;) {
    if (auto reason = closed_reason()) co_return *reason;
    co_await waker->wait();
  }
}

}  // namespace nq::transport
