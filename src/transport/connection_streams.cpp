// The connection engine's streams: what ngtcp2 reports of them, and the operations behind
// SendStream, RecvStream and the opening and accepting of streams.
#include "transport/connection_core.hpp"

#include <asio/post.hpp>

#include <algorithm>

#include "transport/connection_internals.hpp"

namespace nq::transport {

using namespace connection_detail;

namespace {

// Bytes a stream may hold that the peer has not acknowledged yet (unsent ones included). The
// caller's buffers are referenced, not copied, so this bounds what a writer pins in memory.
constexpr std::uint64_t kSendWindow = 16 * 1024 * 1024;

}  // namespace

// A stream the peer opened. Null for our own streams, for streams already released, and for
// streams beyond the limits we advertised (so a peer never makes us hold more streams than it may
// open).
StreamState* ConnectionCore::remote_stream_locked(std::int64_t id) {
  // The lookup comes before the checks, so a stream of our own that is still held is returned as
  // well; data and resets on the bidirectional streams we opened arrive through here.
  if (StreamState* known = streams_.find(id)) return known;
  if (session_->is_local_stream(id) || !session_->peer_stream_allowed(id)) return nullptr;
  StreamState* stream = streams_.open_remote(id, Ngtcp2Session::is_bidi_stream(id));
  if (stream != nullptr) incoming_wakers_.wake_all();
  return stream;
}

void ConnectionCore::slot_returned_locked(StreamState& stream) {
  // Acceptors are woken only when the stream table answers true; each then tries its accept again.
  if (streams_.slot_returned(stream)) incoming_wakers_.wake_all();
}

void ConnectionCore::on_remote_stream(std::int64_t id) {
  // Marks the stream as reported open by ngtcp2. For a peer's stream without this mark,
  // on_stream_reset and on_stream_closed set credit_returned themselves.
  if (StreamState* stream = remote_stream_locked(id)) stream->opened_in_ngtcp2 = true;
}

void ConnectionCore::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  StreamState* stream = remote_stream_locked(id);
  if (stream == nullptr) {
    // QUIC counts these bytes against the connection's flow control even though they are thrown
    // away, so their number is recorded.
    streams_.note_unread(data.size());  // nobody will read it
    return;
  }
  if (stream->stopped || stream->reset_code) {
    streams_.note_unread(data.size());
  } else {
    stream->received.append(data, streams_.blocks());
  }
  // Set even where the data was discarded. stream_read_with tries the buffer before it looks at
  // this flag, so bytes that came with the FIN are read ahead of it.
  if (fin) stream->fin_received = true;
  data_received_ = true;
  streams_.maybe_return_credit(*stream);
  // Counts as waking a reader only if a receive handle exists and a read can still give data or
  // the end; on a stopped or reset stream it would give neither.
  if (stream->recv_handle && !stream->stopped && !stream->reset_code) reader_woken_ = true;
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  StreamState* stream = streams_.find(id);
  if (stream == nullptr) return;
  stream->send.acknowledge(offset, length);
  // An acknowledgement can make room in the send window for stream_write, and the last one settles
  // stream_stopped, so waiters of both kinds have to look again.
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
  // The test above compares acked() with written(), so the buffer is cleared only after it.
  stream->send.clear();
  if (!stream->local && !stream->opened_in_ngtcp2) stream->credit_returned = true;  // as in on_stream_reset
  streams_.maybe_return_credit(*stream);
  // The state has to outlive this call, since the wakers are still reached through the pointer on
  // the next line.
  streams_.release_later(id);
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* stream = remote_stream_locked(id);
  if (stream == nullptr) return;
  if (!stream->local && !stream->opened_in_ngtcp2) {
    // ngtcp2 ends such a stream at once and gives the peer its slot back by itself.
    stream->credit_returned = true;
    // Reset before anyone accepted it: the application never hears of this stream. There is no
    // handle and no reader to wake, so nothing below applies.
    if (stream->awaiting_accept) {
      streams_.drop_unannounced(*stream);
      return;
    }
  }
  // The first code stays; a repeated reset does not change what readers are told. Bytes not yet
  // read are given up, and stream_read_with reports the reset ahead of any data.
  if (!stream->reset_code) stream->reset_code = code;
  streams_.discard_received(*stream);
  streams_.maybe_return_credit(*stream);
  stream->wakers.wake_all();
}

void ConnectionCore::on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
  // Nothing is sent on the peer's unidirectional streams (ngtcp2 refuses this frame for them).
  if (!session_->is_local_stream(id) && !Ngtcp2Session::is_bidi_stream(id)) return;
  // A STOP_SENDING can be the first frame to name a peer's bidirectional stream, so this may open
  // the stream rather than just find it.
  StreamState* stream = remote_stream_locked(id);
  if (stream == nullptr || !stream->has_send() || stream->stop_code) return;
  // From here on stream_write fails, wants_send keeps the stream out of new packets, and
  // stream_stopped reports this code.
  stream->stop_code = code;
  stream->wakers.wake_all();
}

// --- streams: operations ---

TryResult<std::pair<SendStream, RecvStream>> ConnectionCore::try_open_bidi() {
  std::unique_lock lock(mutex_);
  if (closed_) return *closed_;
  // Before the handshake is done this is a wait, not a failure; the closed check comes first so
  // that a connection that failed early does not leave callers waiting.
  if (!established_) return WouldBlock{};
  const auto id = session_->open_stream(true);
  if (!id) return WouldBlock{};
  StreamState& stream = streams_.add(*id, true, true);
  stream.send_handle = stream.recv_handle = true;
  auto handle = handle_locked();
  // The handles are built after unlocking: release_send and release_recv take mutex_ themselves,
  // so no handle should meet its end while it is held here.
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
  // Streams still waiting to be accepted are not handed out once the connection has closed. Unlike
  // opening, accepting does not ask for established_.
  if (closed_) return *closed_;
  const auto id = streams_.take_incoming(true);
  if (!id) return WouldBlock{};
  // Dereferenced without a check: the ID just taken must still be in the table, which is why both
  // calls are made under one hold of the lock.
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

// The list gets a weak reference: the waiting coroutine owns the waker, and a wait that is
// abandoned leaves only an expired entry behind.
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
  // Comes after the state checks, so an empty write succeeds on an open stream but fails on one
  // that is finished, reset or stopped.
  if (!data || offset >= data->size()) return {WriteResult::Kind::Accepted, 0};
  const std::uint64_t held = stream->send.unacked();
  if (held >= kSendWindow) return {WriteResult::Kind::WouldBlock, 0};
  // Takes what the window has room for and leaves the rest to the caller. With 16,000,000 of the
  // 16,777,216 bytes held, a write of 1,000,000 is accepted for 777,216; the caller comes back
  // with a larger offset, and gets WouldBlock until something is acknowledged.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data->size() - offset, kSendWindow - held));
  stream->send.push(data, offset, n);
  streams_.queue_send(*stream);
  // Writes made before the posted flush runs share it, as schedule_flush_locked does not post a
  // second one.
  schedule_flush_locked();
  return {WriteResult::Kind::Accepted, n};
}

void ConnectionCore::stream_finish(std::int64_t id) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (closed_ || stream == nullptr || !stream->has_send() || stream->fin_requested || stream->reset_sent) return;
  stream->fin_requested = true;
  // Queued even with no data left: with 100 bytes written and 100 sent, write_packet_locked offers
  // 0 bytes, which equals the 0 outstanding, and so sends the FIN in an empty frame.
  streams_.queue_send(*stream);
  schedule_flush_locked();
}

void ConnectionCore::stream_reset(std::int64_t id, std::uint64_t code) {
  std::lock_guard lock(mutex_);
  StreamState* stream = streams_.find(id);
  if (closed_ || stream == nullptr || !stream->has_send() || stream->reset_sent || stream->closed) return;
  if (stream->fin_sent && stream->send.acked() >= stream->send.written()) return;  // already delivered
  // Error codes travel as varints, so a code of 2^64 - 1 goes out as 2^62 - 1.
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
  // The order of the checks settles which outcome wins. A peer's stop is reported even after the
  // stream has closed, and a stream fully acknowledged before the connection closed is still Done,
  // not Failed. No value means undecided: the caller waits on the stream's wakers and asks again.
  if (stream->stop_code) return StoppedResult{StoppedResult::Kind::PeerStopped, *stream->stop_code};
  if (stream->reset_sent || stream->closed || (stream->fin_sent && stream->send.acked() >= stream->send.written()))
    return StoppedResult{StoppedResult::Kind::Done, 0};
  if (closed_ || stream->write_shut) return StoppedResult{StoppedResult::Kind::Failed, 0};
  return std::nullopt;
}

ReadResult ConnectionCore::stream_read(std::int64_t id, std::span<std::uint8_t> out) {
  // The callback runs inside stream_read_with, under mutex_, which is what allows it to use the
  // block store shared by all streams.
  return stream_read_with(id, [&](ReceiveBuffer& received) { return received.read(out, streams_.blocks()); });
}

ReadResult ConnectionCore::stream_read_into(std::int64_t id, std::vector<std::uint8_t>& out, std::size_t max) {
  return stream_read_with(id,
                          [&](ReceiveBuffer& received) { return received.read_into(out, max, streams_.blocks()); });
}

// Common to both kinds of read; the order of the checks decides what a reader sees. A reset hides
// buffered data, buffered data comes before the end, and the end comes before a closed connection,
// so bytes that arrived before a close can still be read.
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
      // Each byte counts against both the stream's limit and the connection's, so both are raised
      // by the same amount. With the stream's alone, the connection's would run out after enough
      // reading.
      session_->extend_connection_credit(n);
      // Held with the acknowledgement, so that reading a lone packet does not send it alone; the
      // credit leaves with the reply, or at the hold's end.
      if (!ack_hold_.held()) schedule_flush_locked();
    }
    // Data and the end are reported apart: even when this read took the last bytes, Fin comes with
    // the next call.
    return {ReadResult::Kind::Data, n, 0};
  }
  if (stream->fin_received) {
    // Credit and flush belong to the first time the end is read; later reads return Fin again
    // without further effect.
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
  // Once the end has been read or the peer has reset the stream, there is nothing left to stop. A
  // FIN received but not yet read does not prevent it.
  if (stream == nullptr || !stream->has_recv() || stream->stopped || stream->fin_read || stream->reset_code) return;
  stream->stopped = true;
  // The session is told only while the connection is established; in other phases the stop is
  // local, and reads fail all the same.
  if (phase_ == Phase::Established) session_->shutdown_read(id, std::min(code, kMaxVarint));
  streams_.discard_received(*stream);
  streams_.maybe_return_credit(*stream);
  stream->wakers.wake_all();
  after_session_calls_locked();
  schedule_flush_locked();
}

// Subscribe first and try the operation after, as poll_until_ready does; a change between a failed
// try and a later subscription would go unnoticed. For a stream already released nothing is
// stored, and the next try shows that it is gone.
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
  // Noted before the two calls below so that a change made by either is seen. Only when the flag
  // flips here is there a returned credit to send, and so a reason to flush.
  const bool returned_before = stream->credit_returned;
  if (with_slot) slot_returned_locked(*stream);
  streams_.maybe_return_credit(*stream);
  if (stream->credit_returned != returned_before) schedule_flush_locked();
  streams_.release_later(id);
  after_session_calls_locked();
}

// Takes only slots_mutex_, never mutex_, so the caller does not wait for the engine; the real work
// is done later on the executor.
void ConnectionCore::return_slot(std::int64_t id) {
  if (!slots_wanted_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard slots(slots_mutex_);
    slots_returned_.push_back(id);
    // Only the first ID since the last drain posts one. Three slots returned before it runs make
    // one post and a list of three.
    if (std::exchange(slots_drain_posted_, true)) return;
  }
  // Holds the connection weakly: a pending drain does not keep it alive, and does nothing once it
  // is gone.
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain_returned_slots();
  });
}

void ConnectionCore::drain_returned_slots() {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard slots(slots_mutex_);
    // The list is taken and the flag cleared under one lock. An ID added later then finds the flag
    // down and posts its own drain; were the flag cleared separately, an ID could slip in between
    // and be left behind.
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


// --- awaitable forms ---

asio::awaitable<Result<std::pair<SendStream, RecvStream>>> ConnectionCore::open_bidi() {
  auto opened = co_await poll_until_ready([this] { return try_open_bidi(); },
                                          [this](const std::shared_ptr<async::Waker>& w) {
                                            // There are two things to wait for: stream capacity,
                                            // and the connection itself becoming established or
                                            // closing. One waker serves both, and try_open_bidi
                                            // sorts out which it was.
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
                                              // Every waiting acceptor is woken for a new stream,
                                              // but only one takes it; the others find WouldBlock
                                              // again and go on waiting in poll_until_ready.
                                              subscribe_incoming_streams(w);
                                              subscribe(w);
                                            });
  if (accepted.failed()) co_return as_library_error(accepted.error());
  co_return std::move(accepted).value();
}

asio::awaitable<Result<RecvStream>> ConnectionCore::accept_uni() {
  // The callbacks hold a plain this, so the connection has to be kept alive until the coroutine
  // ends.
  auto accepted = co_await poll_until_ready([this] { return try_accept_uni(); },
                                            [this](const std::shared_ptr<async::Waker>& w) {
                                              subscribe_incoming_streams(w);
                                              subscribe(w);
                                            });
  if (accepted.failed()) co_return as_library_error(accepted.error());
  co_return std::move(accepted).value();
}

}  // namespace nq::transport
