// The connection engine's send path: flushes, send rounds, packet assembly and the backlog of
// packets a full port did not take.
#include "transport/connection_core.hpp"

#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include "transport/endpoint_core.hpp"

#include "transport/connection_internals.hpp"

namespace nq::transport {

using namespace connection_detail;

namespace {

// Packets written per send round (one send quantum at most), and rounds per flush.
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr int kMaxRoundsPerFlush = 8;
// Room an empty STREAM frame takes: type, stream ID, offset and length (varints of 8 bytes at most).
constexpr std::size_t kCarrierFrameRoom = 1 + 8 + 8 + 2;
// The largest packet written while datagrams wait to be sent.
constexpr std::size_t kDatagramPacketRoom = 16 * 1024;
// Packets a queued datagram may fail to fit into before it is dropped.
constexpr int kMaxDatagramMisses = 3;

}  // namespace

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
  if (!flush_posted_) return;  // run already by flush_pending
  flush_posted_ = false;
  flush(lock);
}

void ConnectionCore::flush_pending() {
  if (!seat_.context().get_executor().running_in_this_thread()) return;
  std::unique_lock lock(mutex_);
  if (!flush_posted_) return;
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
  ack_hold_.release();  // the acknowledgement goes with whatever this sends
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
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < sent; ++i) bytes += batches[i].data.size();
      seat_.count_traffic(bytes);
      if (traffic_) traffic_->sent[traffic_side_].fetch_add(bytes, std::memory_order_relaxed);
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

}  // namespace nq::transport
