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
#include "transport/endpoint_core.hpp"
#include "transport/udp_socket.hpp"

namespace nq::transport {
namespace {

// Bytes a stream may hold that the peer has not acknowledged yet (unsent ones included). The
// caller's buffers are referenced, not copied, so this bounds what a writer pins in memory.
constexpr std::uint64_t kSendWindow = 16 * 1024 * 1024;
// Packets written per send round (one send quantum at most), and rounds per flush.
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr int kMaxRoundsPerFlush = 8;
// Room for a closing packet; a client's must reach the 1200 bytes of a padded Initial.
constexpr std::size_t kClosePacketSize = 1500;
// Short-header packet overhead besides the destination ID: first byte, packet number (at most 4),
// AEAD tag (16); and a little slack for ngtcp2's own packing.
constexpr std::size_t kShortHeaderFixed = 1 + 4 + 16;
constexpr std::size_t kDatagramSlack = 3;
// Batches of at least this size go through the inbox; it holds at most connection_inbox_bytes.
constexpr std::size_t kInboxHandOffBytes = 16 * 1024;
// Inbox capacity kept once the connection has gone quiet.
constexpr std::size_t kInboxKeptBytes = 256 * 1024;
// Received bytes processed per hold of the lock.
constexpr std::size_t kReceiveBytesPerLock = 128 * 1024;
// Room an empty STREAM frame takes: type, stream ID, offset and length (varints of 8 bytes at most).
constexpr std::size_t kCarrierFrameRoom = 1 + 8 + 8 + 2;
// The largest packet written while datagrams wait to be sent.
constexpr std::size_t kDatagramPacketRoom = 16 * 1024;
// Packets a queued datagram may fail to fit into before it is dropped.
constexpr int kMaxDatagramMisses = 3;
// The closing and draining periods last three probe timeouts (RFC 9000, section 10.2).
constexpr std::uint64_t kClosingPtos = 3;
constexpr std::uint64_t kMaxVarint = (1ULL << 62) - 1;
constexpr std::uint8_t kAlertInternalError = 80;
// How often an endpoint's close looks again whether a busy connection's engine is free.
constexpr std::chrono::microseconds kCloseWaitPoll{100};

std::size_t varint_length(std::uint64_t value) {
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < (1ULL << 30)) return 4;
  return 8;
}

NorvaneQuicError as_library_error(const ConnectionError& error) {
  return NorvaneQuicError::connection(error.to_string());
}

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
      send_scratch_(std::move(context.send_scratch)),
      config_(std::move(context.config)),
      params_(context.params),
      tls_(std::move(context.tls)),
      local_(socket_->local_address()),
      remote_(context.remote),
      streams_(server, params_->max_streams_bidi, params_->max_streams_uni),
      datagrams_in_(params_->datagram_receive_buffer_size.value_or(0)),
      datagrams_out_(params_->datagram_send_buffer_size) {}

ConnectionCore::~ConnectionCore() = default;

// --- creation ---

Status ConnectionCore::start_locked(Ngtcp2Session::Setup setup) {
  setup.params = params_;
  setup.known_path_payload = loopback_payload_limit(remote_);
  setup.local = local_;
  setup.remote = remote_;
  setup.tls = tls_.get();
  setup.events = this;
  setup.now = clock_->now();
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

void ConnectionCore::deliver(std::span<const Arrival> arrivals) {
  std::size_t bytes = 0;
  for (const Arrival& arrival : arrivals) bytes += arrival.data.size();
  const bool on_owner = !seat_.single_threaded() || seat_.on_owner_thread();
  std::optional<asio::any_io_executor> drainer;
  if (!on_owner) {
    drainer = executor_;
  } else if (bytes >= kInboxHandOffBytes) {
    drainer = seat_.single_threaded() ? seat_.spare_loop() : std::optional<asio::any_io_executor>(executor_);
  }
  const auto where = drainer;
  switch (inbox_.offer(arrivals, std::move(drainer))) {
    case ConnectionInbox::Offer::Process:
      receive(arrivals);
      return;
    case ConnectionInbox::Offer::Drain:
      asio::post(*where, [self = shared_from_this()] { self->drain_inbox(); });
      return;
    case ConnectionInbox::Offer::Queued:
    case ConnectionInbox::Offer::Dropped:
      return;
  }
}

// One turn takes what the inbox holds; what arrived meanwhile gets a turn of its own, so that the
// readers this one woke are not held back by a steady flow.
void ConnectionCore::drain_inbox() {
  asio::any_io_executor drainer;
  if (!inbox_.begin_turn(drain_arrivals_, drainer)) return;
  receive(drain_arrivals_);
  inbox_.end_turn();
  asio::post(drainer, [self = shared_from_this()] { self->drain_inbox(); });
}

void ConnectionCore::receive(std::span<const Arrival> arrivals) {
  std::unique_lock lock(mutex_);
  Timestamp now = clock_->now();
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
  // A reader this batch gave data resumes on this thread next; when the flush follows it there, a
  // reply it writes leaves at once. Otherwise (handshakes, acknowledgements), on a loop that
  // several threads run, another of them sends while this thread goes on reading.
  schedule_flush_locked(std::exchange(reader_woken_, false) ? FlushOn::ThisThread : FlushOn::AnyThread);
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

// --- sending ---

void ConnectionCore::schedule_flush_locked(FlushOn where) {
  if (flush_posted_ || (phase_ != Phase::Handshaking && phase_ != Phase::Established)) return;
  flush_posted_ = true;
  auto run = [self = shared_from_this()] { self->run_posted_flush(); };
  // Asked for by a worker, the flush runs as a continuation on that worker once its current
  // handler returns (after the writes it is making now), not on a thread woken for it.
  if (where == FlushOn::ThisThread) {
    asio::defer(executor_, std::move(run));
  } else {
    asio::post(executor_, std::move(run));
  }
}

void ConnectionCore::run_posted_flush() {
  std::unique_lock lock(mutex_);
  flush_posted_ = false;
  flush(lock);
}

void ConnectionCore::on_writable() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    std::unique_lock lock(self->mutex_);
    self->waiting_writable_ = false;
    self->flush(lock);
  });
}

bool ConnectionCore::send_backlog_locked() {
  while (!backlog_.empty()) {
    const Backlog& entry = backlog_.front();
    const OutgoingDatagram datagram{entry.bytes, entry.segment_size, &entry.destination};
    std::error_code error;
    if (socket_->send(std::span(&datagram, 1), error) == 0) {
      waiting_writable_ = true;
      if (auto endpoint = endpoint_.lock()) endpoint->request_writable(weak_from_this());
      return false;
    }
    backlog_.pop_front();
  }
  return true;
}

// One send quantum per round; while the pacer already allows the next one, go on at once rather than
// through the timer, a few rounds at most so that the other work of the thread gets a turn. The
// socket call is made without the lock, so that acknowledgements are processed meanwhile; the
// transmit buffer belongs to the thread that set tx_busy_.
void ConnectionCore::flush(std::unique_lock<EngineMutex>& lock) {
  if (tx_busy_) {
    send_again_ = true;  // the sending thread goes round once more
    return;
  }
  // The scratch goes back when this flush ends, however it ends; the lock is held then.
  struct Lend {
    ConnectionCore& core;
    ~Lend() { core.send_scratch_->give(std::move(core.tx_)); }
  } lend{*this};
  tx_ = send_scratch_->take();
  bool again = true;
  int round = 0;
  for (; again && round < kMaxRoundsPerFlush; ++round) {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    if (waiting_writable_ || !send_backlog_locked()) break;
    // Streams blocked by flow control in an earlier round get another chance.
    streams_.retry_blocked();
    const Timestamp now = clock_->now();
    const bool full = write_round_locked(now);
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;  // a write failed and closed
    session_->update_tx_time(now);
    const auto batches = tx_->batches();
    if (!batches.empty()) {
      tx_busy_ = true;
      lock.unlock();
      std::error_code error;
      const std::size_t sent = socket_->send(batches, error);
      lock.lock();
      tx_busy_ = false;
      if (sent < batches.size()) {
        for (std::size_t i = sent; i < batches.size(); ++i) {
          const OutgoingDatagram& d = batches[i];
          backlog_.push_back(Backlog{*d.destination, d.segment_size, {d.data.begin(), d.data.end()}});
        }
        waiting_writable_ = true;
        if (auto endpoint = endpoint_.lock()) endpoint->request_writable(weak_from_this());
      }
    }
    again = std::exchange(send_again_, false) || (full && session_->expiry() <= clock_->now());
  }
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  after_session_calls_locked();
  arm_timer_locked();
  // Rounds ran out with work left, or with a request that another thread handed to this flush
  // while it was sending (a credit update, say): that work gets a flush of its own. Nothing else
  // would send it until some timer fires.
  if (again && round == kMaxRoundsPerFlush) schedule_flush_locked();
}

// Writes up to one send quantum into tx_; true when the quantum was filled. Each packet
// is given room for the largest ngtcp2 may write (a path MTU probe) and packets are packed one
// after the other, so the buffer holds a quantum plus one such room.
bool ConnectionCore::write_round_locked(Timestamp now) {
  std::size_t room = session_->max_udp_payload();
  // Handshake packets keep to the configured size even on a path that carries far larger ones: a
  // client's Initial is padded to the full room, and the server may answer only three times that.
  if (!established_ && params_->max_tx_udp_payload_size != 0)
    room = std::min(room, params_->max_tx_udp_payload_size);
  const std::size_t quantum = std::max(session_->send_quantum(), room);
  const std::size_t max_segments = socket_->max_gso_segments();
  tx_->begin_round(quantum + room, kMaxPacketsPerFlush);
  while (tx_->used() < quantum && tx_->packets() < kMaxPacketsPerFlush) {
    SocketAddress destination = remote_;
    const std::size_t n = write_packet_locked(tx_->next(packet_room_locked(room)), destination, now);
    if (n == 0) break;
    remote_ = destination;
    tx_->add_packet(n, destination, max_segments);
  }
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return false;
  return tx_->used() >= quantum || tx_->packets() == kMaxPacketsPerFlush;
}

// Packets that carry datagrams stay small enough for several to fit the peer's receive buffer of
// datagrams (one path-sized packet on loopback would fill it alone), yet always fit the next one.
std::size_t ConnectionCore::packet_room_locked(std::size_t room) {
  const std::vector<std::uint8_t>* next = established_ ? next_datagram_locked() : nullptr;
  if (next == nullptr) return room;
  const std::size_t needed = kShortHeaderFixed + session_->destination_id_length() + kDatagramSlack + 1 +
                             varint_length(next->size()) + next->size();
  return std::min(room, std::max(kDatagramPacketRoom, needed));
}

// A stream whose sending side is open and already known to the peer (it has carried data), so an
// empty frame on it neither opens a stream nor ends one. Kept between packets; -1 when none.
std::int64_t ConnectionCore::timer_carrier_locked() {
  auto usable = [](const StreamState& s) {
    return s.has_send() && !s.closed && !s.fin_sent && !s.reset_sent && !s.write_shut && !s.stop_code &&
           s.send.sent() > 0;
  };
  if (timer_carrier_ >= 0) {
    if (const StreamState* s = streams_.find(timer_carrier_); s != nullptr && usable(*s)) return timer_carrier_;
    timer_carrier_ = -1;
  }
  std::int64_t found = -1;
  streams_.for_each([&](const StreamState& s) {
    if (found < 0 && usable(s)) found = s.id;
  });
  return timer_carrier_ = found;
}

bool ConnectionCore::wants_send(const StreamState& stream) const noexcept {
  if (stream.reset_sent || stream.stop_code || stream.write_shut || stream.closed) return false;
  return stream.send.has_unsent() || (stream.fin_requested && !stream.fin_sent);
}

std::size_t ConnectionCore::write_packet_locked(std::span<std::uint8_t> out, SocketAddress& destination,
                                                Timestamp now) {
  bool datagram_tried = false;
  bool carrier_tried = false;
  for (;;) {
    if (!datagram_tried && established_ && next_datagram_locked() != nullptr) {
      datagram_tried = true;
      const std::vector<std::uint8_t>& datagram = *next_datagram_;
      const auto limit = datagram_limit_locked();
      if (!limit || datagram.size() > *limit) {
        next_datagram_.reset();  // no longer fits the path: lost, as datagrams may be
        datagram_tried = false;
        continue;
      }
      // ngtcp2 does not arm its loss timer for packets that carry only DATAGRAM frames: once such
      // packets are lost and fill the congestion window, nothing more can be sent and nothing
      // would ever declare them lost. An empty STREAM frame on an open stream, put first into
      // the packet, arms the timer; it is left out where the datagram needs the room.
      bool congested = false;
      if (!carrier_tried) {
        carrier_tried = true;
        const std::int64_t carrier = datagram.size() + kCarrierFrameRoom <= *limit ? timer_carrier_locked() : -1;
        if (carrier >= 0) {
          const auto r = session_->write_stream(out, destination, carrier, {}, false, true, now);
          switch (r.status) {
            case Ngtcp2Session::WriteStatus::More:
              break;
            case Ngtcp2Session::WriteStatus::Packet:
              return r.length;
            case Ngtcp2Session::WriteStatus::Failed:
              fail_locked(r.liberr, now);
              return 0;
            case Ngtcp2Session::WriteStatus::Nothing:
              congested = true;  // congestion or pacing: ACKs may still go out below
              break;
            default:
              timer_carrier_ = -1;  // not writable after all
              break;
          }
        }
      }
      if (!congested) {
        const auto r = session_->write_datagram(out, destination, datagram, true, now);
        switch (r.status) {
          case Ngtcp2Session::WriteStatus::More:
            next_datagram_.reset();
            datagram_misses_ = 0;
            datagram_tried = false;
            continue;
          case Ngtcp2Session::WriteStatus::Packet:
            if (r.consumed == 1) {
              next_datagram_.reset();
              datagram_misses_ = 0;
            } else if (++datagram_misses_ >= kMaxDatagramMisses) {
              // Other frames keep taking the room; give up on this one rather than stall the rest.
              next_datagram_.reset();
              datagram_misses_ = 0;
            }
            return r.length;
          case Ngtcp2Session::WriteStatus::StreamClosed:
            next_datagram_.reset();  // the peer takes no such datagram
            datagram_tried = false;
            continue;
          case Ngtcp2Session::WriteStatus::Failed:
            fail_locked(r.liberr, now);
            return 0;
          case Ngtcp2Session::WriteStatus::Nothing:
          case Ngtcp2Session::WriteStatus::StreamBlocked:
            break;  // congestion or pacing, or no room: stream data and ACKs still get their turn
        }
      }
    }

    StreamState* stream = nullptr;
    while (!streams_.send_queue().empty()) {
      StreamState* candidate = streams_.find(streams_.send_queue().front());
      if (candidate != nullptr && wants_send(*candidate)) {
        stream = candidate;
        break;
      }
      if (candidate != nullptr) candidate->in_send_queue = false;
      streams_.send_queue().pop_front();
    }
    if (stream == nullptr) {
      const auto r = session_->write_stream(out, destination, -1, {}, false, false, now);
      if (r.status == Ngtcp2Session::WriteStatus::Packet) return r.length;
      if (r.status == Ngtcp2Session::WriteStatus::Failed) fail_locked(r.liberr, now);
      return 0;
    }

    std::array<DataPiece, 16> pieces;
    const std::size_t count = stream->send.unsent(pieces);
    std::uint64_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) offered += pieces[i].length;
    const bool fin = stream->fin_requested && !stream->fin_sent &&
                     offered == stream->send.written() - stream->send.sent();
    const auto r = session_->write_stream(out, destination, stream->id, std::span(pieces.data(), count), fin, true, now);
    switch (r.status) {
      case Ngtcp2Session::WriteStatus::More:
      case Ngtcp2Session::WriteStatus::Packet: {
        streams_.send_queue().pop_front();
        if (r.consumed >= 0) {
          stream->send.mark_sent(static_cast<std::size_t>(r.consumed));
          if (fin && static_cast<std::uint64_t>(r.consumed) == offered) stream->fin_sent = true;
        }
        const bool progress = r.consumed > 0 || stream->fin_sent;
        if (!wants_send(*stream)) {
          stream->in_send_queue = false;
        } else if (r.status == Ngtcp2Session::WriteStatus::More && !progress) {
          streams_.blocked().push_back(stream->id);  // nothing fit: try again next round
        } else {
          streams_.send_queue().push_back(stream->id);  // round robin among streams
        }
        if (r.status == Ngtcp2Session::WriteStatus::Packet) return r.length;
        continue;
      }
      case Ngtcp2Session::WriteStatus::StreamBlocked:
        streams_.send_queue().pop_front();
        streams_.blocked().push_back(stream->id);
        continue;
      case Ngtcp2Session::WriteStatus::StreamClosed:
        // Not by us: ngtcp2 reset it on the peer's STOP_SENDING. Writers fail from now on.
        streams_.send_queue().pop_front();
        stream->in_send_queue = false;
        stream->write_shut = true;
        stream->wakers.wake_all();
        continue;
      case Ngtcp2Session::WriteStatus::Nothing:
        return 0;
      case Ngtcp2Session::WriteStatus::Failed:
        fail_locked(r.liberr, now);
        return 0;
    }
  }
}

// --- timers ---

void ConnectionCore::arm_timer_locked() {
  Timestamp deadline = kNoExpiry;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    deadline = period_end_;
  } else if (phase_ != Phase::Finished) {
    deadline = session_->expiry();
  }
  // A later deadline leaves the armed timer alone: firing early costs a look at ngtcp2's timers,
  // re-arming on every change would cost a timerfd update per send round.
  if (deadline >= timer_deadline_) return;
  timer_deadline_ = deadline;
  if (!timer_) {
    timer_ = clock_->make_alarm(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_timer();
    });
  }
  timer_->arm(deadline);
}

void ConnectionCore::on_timer() {
  // A connection that goes quiet keeps no large buffers from its last burst. Its timer fires soon
  // after its traffic stops (acknowledgement delay, probes, keep-alive) and seldom while data flows.
  inbox_.release_if_quiet(kInboxKeptBytes);
  std::unique_lock lock(mutex_);
  timer_deadline_ = kNoExpiry;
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
    if (auto endpoint = endpoint_.lock()) endpoint->connection_finished(routed_ids_);
    routed_ids_.clear();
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

void ConnectionCore::on_connection_id_retired(const ConnectionId& id) {
  if (auto endpoint = endpoint_.lock()) endpoint->unroute(id);
  std::erase(routed_ids_, id);
}

void ConnectionCore::on_datagram(std::span<const std::uint8_t> data) {
  if (!params_->datagram_receive_buffer_size) return;
  std::vector<std::uint8_t> datagram(data.begin(), data.end());
  {
    std::lock_guard lock(datagrams_in_mutex_);
    datagrams_in_.push(std::move(datagram));
  }
  datagram_wakers_.wake_all();
}

void ConnectionCore::on_local_streams_extended(bool) { capacity_wakers_.wake_all(); }

// --- streams: bookkeeping ---

// A stream the peer opened. Null for our own streams, for streams already released, and for
// streams beyond the limits we advertised (so a peer never makes us hold more streams than it may
// open).
StreamState* ConnectionCore::remote_stream_locked(std::int64_t id) {
  if (StreamState* known = streams_.find(id)) return known;
  if (session_->is_local_stream(id) || !session_->peer_stream_allowed(id)) return nullptr;
  StreamState* stream = streams_.open_remote(id, Ngtcp2Session::is_bidi_stream(id));
  if (stream != nullptr) incoming_wakers_.wake_all();
  return stream;
}

void ConnectionCore::slot_returned_locked(StreamState& stream) {
  if (streams_.slot_returned(stream)) incoming_wakers_.wake_all();
}

void ConnectionCore::on_remote_stream(std::int64_t id) {
  if (StreamState* stream = remote_stream_locked(id)) stream->opened_in_ngtcp2 = true;
}

void ConnectionCore::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  StreamState* stream = remote_stream_locked(id);
  if (stream == nullptr) {
    streams_.note_unread(data.size());  // nobody will read it
    return;
  }
  if (stream->stopped || stream->reset_code) {
    streams_.note_unread(data.size());
  } else {
    stream->received.append(data, streams_.blocks());
  }
  if (fin) stream->fin_received = true;
  streams_.maybe_return_credit(*stream);
  if (stream->recv_handle && !stream->stopped && !stream->reset_code) reader_woken_ = true;
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  StreamState* stream = streams_.find(id);
  if (stream == nullptr) return;
  stream->send.acknowledge(offset, length);
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) {
  StreamState* stream = streams_.find(id);
  if (stream == nullptr) return;
  // A code neither side's reset explains came with a STOP_SENDING the scan did not see.
  if (code && stream->has_send() && !stream->reset_sent && !stream->reset_code && !stream->stop_code &&
      !(stream->fin_sent && stream->send.acked() >= stream->send.written()))
    stream->stop_code = *code;
  stream->closed = true;
  stream->send.clear();
  if (!stream->local && !stream->opened_in_ngtcp2) stream->credit_returned = true;  // as in on_stream_reset
  streams_.maybe_return_credit(*stream);
  streams_.release_later(id);
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* stream = remote_stream_locked(id);
  if (stream == nullptr) return;
  if (!stream->local && !stream->opened_in_ngtcp2) {
    // ngtcp2 ends such a stream at once and gives the peer its slot back by itself.
    stream->credit_returned = true;
    if (stream->awaiting_accept) {
      streams_.drop_unannounced(*stream);
      return;
    }
  }
  if (!stream->reset_code) stream->reset_code = code;
  streams_.discard_received(*stream);
  streams_.maybe_return_credit(*stream);
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
  // Nothing is sent on the peer's unidirectional streams (ngtcp2 refuses this frame for them).
  if (!session_->is_local_stream(id) && !Ngtcp2Session::is_bidi_stream(id)) return;
  StreamState* stream = remote_stream_locked(id);
  if (stream == nullptr || !stream->has_send() || stream->stop_code) return;
  stream->stop_code = code;
  stream->wakers.wake_all();
}

// --- streams: operations ---

TryResult<std::pair<SendStream, RecvStream>> ConnectionCore::try_open_bidi() {
  std::unique_lock lock(mutex_);
  if (closed_) return *closed_;
  if (!established_) return WouldBlock{};
  const auto id = session_->open_stream(true);
  if (!id) return WouldBlock{};
  StreamState& stream = streams_.add(*id, true, true);
  stream.send_handle = stream.recv_handle = true;
  auto handle = handle_locked();
  lock.unlock();
  return std::pair<SendStream, RecvStream>(SendStream(handle, *id), RecvStream(handle, *id));
}

TryResult<SendStream> ConnectionCore::try_open_uni() {
  std::unique_lock lock(mutex_);
  if (closed_) return *closed_;
  if (!established_) return WouldBlock{};
  const auto id = session_->open_stream(false);
  if (!id) return WouldBlock{};
  streams_.add(*id, true, false).send_handle = true;
  auto handle = handle_locked();
  lock.unlock();
  return SendStream(std::move(handle), *id);
}

TryResult<std::pair<SendStream, RecvStream>> ConnectionCore::try_accept_bidi() {
  std::unique_lock lock(mutex_);
  if (closed_) return *closed_;
  const auto id = streams_.take_incoming(true);
  if (!id) return WouldBlock{};
  StreamState& stream = *streams_.find(*id);
  stream.send_handle = stream.recv_handle = true;
  auto handle = handle_locked();
  lock.unlock();
  return std::pair<SendStream, RecvStream>(SendStream(handle, *id), RecvStream(handle, *id, true));
}

TryResult<RecvStream> ConnectionCore::try_accept_uni() {
  std::unique_lock lock(mutex_);
  if (closed_) return *closed_;
  const auto id = streams_.take_incoming(false);
  if (!id) return WouldBlock{};
  streams_.find(*id)->recv_handle = true;
  auto handle = handle_locked();
  lock.unlock();
  return RecvStream(std::move(handle), *id, true);
}

void ConnectionCore::subscribe_incoming_streams(std::weak_ptr<async::Waker> waker) {
  incoming_wakers_.add(std::move(waker));
}

void ConnectionCore::subscribe_stream_capacity(std::weak_ptr<async::Waker> waker) {
  capacity_wakers_.add(std::move(waker));
}

WriteResult ConnectionCore::stream_write(std::int64_t id, const SharedBytes& data, std::size_t offset) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (closed_ || stream == nullptr || !stream->has_send() || stream->fin_requested || stream->reset_sent ||
      stream->stop_code || stream->write_shut || stream->closed)
    return {WriteResult::Kind::Failed, 0};
  if (!data || offset >= data->size()) return {WriteResult::Kind::Accepted, 0};
  const std::uint64_t held = stream->send.unacked();
  if (held >= kSendWindow) return {WriteResult::Kind::WouldBlock, 0};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data->size() - offset, kSendWindow - held));
  stream->send.push(data, offset, n);
  streams_.queue_send(*stream);
  schedule_flush_locked();
  return {WriteResult::Kind::Accepted, n};
}

void ConnectionCore::stream_finish(std::int64_t id) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (closed_ || stream == nullptr || !stream->has_send() || stream->fin_requested || stream->reset_sent) return;
  stream->fin_requested = true;
  streams_.queue_send(*stream);
  schedule_flush_locked();
}

void ConnectionCore::stream_reset(std::int64_t id, std::uint64_t code) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (closed_ || stream == nullptr || !stream->has_send() || stream->reset_sent || stream->closed) return;
  if (stream->fin_sent && stream->send.acked() >= stream->send.written()) return;  // already delivered
  session_->shutdown_write(id, std::min(code, kMaxVarint));
  stream->reset_sent = true;
  stream->send.drop_unsent();  // the writer's buffers need not wait for the stream's close
  stream->wakers.wake_all();
  after_session_calls_locked();
  // The reset leaves from whichever worker is free: the caller may go on to release a large
  // write's buffers first.
  schedule_flush_locked(FlushOn::AnyThread);
}

std::optional<StoppedResult> ConnectionCore::stream_stopped(std::int64_t id) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (stream == nullptr) return StoppedResult{StoppedResult::Kind::Failed, 0};
  if (stream->stop_code) return StoppedResult{StoppedResult::Kind::PeerStopped, *stream->stop_code};
  if (stream->reset_sent || stream->closed || (stream->fin_sent && stream->send.acked() >= stream->send.written()))
    return StoppedResult{StoppedResult::Kind::Done, 0};
  if (closed_ || stream->write_shut) return StoppedResult{StoppedResult::Kind::Failed, 0};
  return std::nullopt;
}

ReadResult ConnectionCore::stream_read(std::int64_t id, std::span<std::uint8_t> out) {
  return stream_read_with(id, [&](ReceiveBuffer& received) { return received.read(out, streams_.blocks()); });
}

ReadResult ConnectionCore::stream_read_into(std::int64_t id, std::vector<std::uint8_t>& out, std::size_t max) {
  return stream_read_with(id,
                          [&](ReceiveBuffer& received) { return received.read_into(out, max, streams_.blocks()); });
}

template <class Read>
ReadResult ConnectionCore::stream_read_with(std::int64_t id, Read read) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (stream == nullptr || !stream->has_recv()) return {ReadResult::Kind::Failed, 0, 0};
  if (stream->reset_code) return {ReadResult::Kind::Reset, 0, *stream->reset_code};
  if (stream->stopped) return {ReadResult::Kind::Failed, 0, 0};
  const std::size_t n = read(stream->received);
  if (n > 0) {
    if (phase_ == Phase::Established) {
      // Credit back what the reader took: a reader that stops reading stops the peer.
      session_->extend_stream_credit(id, n);
      session_->extend_connection_credit(n);
      schedule_flush_locked();
    }
    return {ReadResult::Kind::Data, n, 0};
  }
  if (stream->fin_received) {
    if (!stream->fin_read) {
      stream->fin_read = true;
      streams_.maybe_return_credit(*stream);
      after_session_calls_locked();
      schedule_flush_locked();
    }
    return {ReadResult::Kind::Fin, 0, 0};
  }
  if (closed_) return {ReadResult::Kind::Failed, 0, 0};
  return {ReadResult::Kind::WouldBlock, 0, 0};
}

void ConnectionCore::stream_stop(std::int64_t id, std::uint64_t code) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (stream == nullptr || !stream->has_recv() || stream->stopped || stream->fin_read || stream->reset_code) return;
  stream->stopped = true;
  if (phase_ == Phase::Established) session_->shutdown_read(id, std::min(code, kMaxVarint));
  streams_.discard_received(*stream);
  streams_.maybe_return_credit(*stream);
  stream->wakers.wake_all();
  after_session_calls_locked();
  schedule_flush_locked();
}

void ConnectionCore::stream_subscribe(std::int64_t id, std::weak_ptr<async::Waker> waker) {
  std::lock_guard lock(mutex_);
  if (StreamState* stream = streams_.find(id)) stream->wakers.add(std::move(waker));
}

void ConnectionCore::release_send(std::int64_t id) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (stream == nullptr) return;
  stream->send_handle = false;
  if (!closed_ && !stream->fin_requested && !stream->reset_sent && !stream->closed) {
    stream->fin_requested = true;  // dropped without finish or reset: finished
    streams_.queue_send(*stream);
    schedule_flush_locked();
  }
  streams_.release_later(id);
  after_session_calls_locked();
}

void ConnectionCore::release_recv(std::int64_t id, bool with_slot) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (stream == nullptr) return;
  stream->recv_handle = false;
  if (!stream->stopped && !stream->fin_read && !stream->reset_code) {
    // Dropped before the end: the peer is asked to stop with code 0.
    stream->stopped = true;
    if (phase_ == Phase::Established) session_->shutdown_read(id, 0);
    streams_.discard_received(*stream);
    schedule_flush_locked();
  }
  const bool returned_before = stream->credit_returned;
  if (with_slot) slot_returned_locked(*stream);
  streams_.maybe_return_credit(*stream);
  if (stream->credit_returned != returned_before) schedule_flush_locked();
  streams_.release_later(id);
  after_session_calls_locked();
}

void ConnectionCore::return_slot(std::int64_t id) {
  if (!slots_wanted_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard slots(slots_mutex_);
    slots_returned_.push_back(id);
    if (std::exchange(slots_drain_posted_, true)) return;
  }
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain_returned_slots();
  });
}

void ConnectionCore::drain_returned_slots() {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard slots(slots_mutex_);
    ids.swap(slots_returned_);
    slots_drain_posted_ = false;
  }
  std::lock_guard lock(mutex_);
  // A stream's state stays while its slot is held, so only a connection that is over lacks one.
  for (std::int64_t id : ids)
    if (StreamState* stream = streams_.find(id)) slot_returned_locked(*stream);
  after_session_calls_locked();
  schedule_flush_locked();
}

// --- state and datagrams ---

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

void ConnectionCore::subscribe_datagrams(std::weak_ptr<async::Waker> waker) {
  datagram_wakers_.add(std::move(waker));
}

std::optional<std::size_t> ConnectionCore::datagram_limit_locked() const {
  if (!session_ || !established_ || params_->datagram_send_buffer_size == 0) return std::nullopt;
  const std::uint64_t frame_limit = session_->peer_datagram_frame_limit();
  if (frame_limit == 0) return std::nullopt;
  // Room for the DATAGRAM frame in a packet of the path's size, and in the peer's frame limit; the
  // frame is its type, a length and the payload (ngtcp2 re-reads the path size as it grows).
  const std::size_t overhead = kShortHeaderFixed + session_->destination_id_length() + kDatagramSlack;
  const std::size_t path = session_->path_max_udp_payload();
  const std::uint64_t room = std::min<std::uint64_t>(path > overhead ? path - overhead : 0, frame_limit);
  const std::uint64_t frame_overhead = 1 + varint_length(room);
  return static_cast<std::size_t>(room > frame_overhead ? room - frame_overhead : 0);
}

void ConnectionCore::publish_datagram_limit_locked() {
  const auto limit = datagram_limit_locked();
  datagram_limit_.store(limit ? *limit + 1 : 0, std::memory_order_release);
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
  const std::size_t published = datagram_limit_.load(std::memory_order_acquire);
  if (published == 0) return std::nullopt;
  return published - 1;
}

// The queue is closed in the same step of the engine that records the connection's end, so a
// datagram is either refused with that end or queued before it (and dropped with the queue).
DatagramSendResult ConnectionCore::send_datagram(std::vector<std::uint8_t> payload) {
  auto lost = [&] { return DatagramSendResult{DatagramSendResult::Kind::Lost, 0, datagrams_out_.closed_reason()}; };
  if (datagrams_out_.closed()) return lost();
  if (params_->datagram_send_buffer_size == 0) return {DatagramSendResult::Kind::Disabled, 0, std::nullopt};
  const auto limit = max_datagram_size();
  if (!limit) return {DatagramSendResult::Kind::Unsupported, 0, std::nullopt};
  if (payload.size() > *limit) return {DatagramSendResult::Kind::TooLarge, *limit, std::nullopt};
  if (!datagrams_out_.push(std::move(payload))) return lost();
  request_datagram_flush();
  return {DatagramSendResult::Kind::Ok, *limit, std::nullopt};
}

// One flush is posted for any number of datagrams queued before it runs. Asked for by a worker,
// it runs after the caller's current handler, on that worker, as other flushes do.
void ConnectionCore::request_datagram_flush() {
  if (datagram_flush_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::defer(executor_, [self = shared_from_this()] { self->run_datagram_flush(); });
}

// Clearing the flag first (an exchange, which orders this after every push that saw it set) lets a
// datagram queued from here on post a flush of its own.
void ConnectionCore::run_datagram_flush() {
  datagram_flush_posted_.exchange(false, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  if (!flush_posted_) flush(lock);  // a flush already posted sends the datagram too
}

const std::vector<std::uint8_t>* ConnectionCore::next_datagram_locked() {
  if (!next_datagram_ && !datagrams_out_.empty()) next_datagram_ = datagrams_out_.pop();
  return next_datagram_ ? &*next_datagram_ : nullptr;
}

TryResult<std::vector<std::uint8_t>> ConnectionCore::try_recv_datagram() {
  {
    std::lock_guard queue(datagrams_in_mutex_);
    if (auto datagram = datagrams_in_.pop()) return std::move(*datagram);
  }
  // Empty: whether the connection has ended is known under the main lock, and a datagram that
  // arrived meanwhile still comes before the end.
  std::lock_guard lock(mutex_);
  std::lock_guard queue(datagrams_in_mutex_);
  if (auto datagram = datagrams_in_.pop()) return std::move(*datagram);
  if (closed_) return *closed_;
  return WouldBlock{};
}

// --- awaitable forms ---

namespace {

// Polls `attempt` until it is not would-block, waking on `subscribe`'s source.
template <class Attempt, class Subscribe>
auto poll_until_ready(Attempt attempt, Subscribe subscribe) -> asio::awaitable<decltype(attempt())> {
  auto waker = async::Waker::create();
  subscribe(waker);
  for (;;) {
    auto result = attempt();
    if (!result.would_block()) co_return result;
    co_await waker->wait();
  }
}

}  // namespace

asio::awaitable<ConnectionError> ConnectionCore::closed() {
  auto waker = async::Waker::create();
  subscribe(waker);
  for (;;) {
    if (auto reason = closed_reason()) co_return *reason;
    co_await waker->wait();
  }
}

asio::awaitable<TryResult<std::vector<std::uint8_t>>> ConnectionCore::recv_datagram() {
  co_return co_await poll_until_ready([this] { return try_recv_datagram(); },
                                      [this](const std::shared_ptr<async::Waker>& w) {
                                        subscribe_datagrams(w);
                                        subscribe(w);
                                      });
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>>> ConnectionCore::open_bidi() {
  auto opened = co_await poll_until_ready([this] { return try_open_bidi(); },
                                          [this](const std::shared_ptr<async::Waker>& w) {
                                            subscribe_stream_capacity(w);
                                            subscribe(w);
                                          });
  if (opened.failed()) co_return as_library_error(opened.error());
  co_return std::move(opened).value();
}

asio::awaitable<Result<SendStream>> ConnectionCore::open_uni() {
  auto opened = co_await poll_until_ready([this] { return try_open_uni(); },
                                          [this](const std::shared_ptr<async::Waker>& w) {
                                            subscribe_stream_capacity(w);
                                            subscribe(w);
                                          });
  if (opened.failed()) co_return as_library_error(opened.error());
  co_return std::move(opened).value();
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>>> ConnectionCore::accept_bidi() {
  auto accepted = co_await poll_until_ready([this] { return try_accept_bidi(); },
                                            [this](const std::shared_ptr<async::Waker>& w) {
                                              subscribe_incoming_streams(w);
                                              subscribe(w);
                                            });
  if (accepted.failed()) co_return as_library_error(accepted.error());
  co_return std::move(accepted).value();
}

asio::awaitable<Result<RecvStream>> ConnectionCore::accept_uni() {
  auto accepted = co_await poll_until_ready([this] { return try_accept_uni(); },
                                            [this](const std::shared_ptr<async::Waker>& w) {
                                              subscribe_incoming_streams(w);
                                              subscribe(w);
                                            });
  if (accepted.failed()) co_return as_library_error(accepted.error());
  co_return std::move(accepted).value();
}

}  // namespace nq::transport
