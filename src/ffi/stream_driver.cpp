/*
 * Runs one stream as a parent coroutine with up to two children, a send half that drains the
 * host's write queue into the transport and a receive half that turns transport reads into data
 * events. Each half polls its sources in a fixed order and sleeps on a single waker when none has
 * work. The halves end with a HalfOutcome. The parent collects both, passes stop requests from one
 * side to the other, and announces the stream's end with a code derived from the pair. Close
 * signals abort with the entry's close code, while stop signals end a half without it.
 */
#include "ffi/stream_driver.hpp"

#include <asio/this_coro.hpp>
#include <random>
#include <utility>

#include "async/child_task.hpp"
#include "async/select.hpp"
#include "async/waker.hpp"
#include "config/limits.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"
#include "ffi/stream_lifecycle.hpp"

namespace nq {

namespace {

using Kind = HalfOutcome::Kind;

constexpr std::size_t kReadChunk = limits::stream_read_chunk;

// A signal whose setter is gone counts as a request to stop, so a half cannot outlive whoever was
// able to stop it.
bool stop_requested(const async::BroadcastObserver& observer) { return observer.writer_gone() || observer.get(); }

// A watched signal that changed since it was last looked at; true when it asks to stop.
bool consume_change(async::BroadcastObserver& observer, bool& changed) {
  // Marked as seen before the value is read: a set that lands between the two is then read at once
  // or found again as a change, never swallowed. `changed` tells the caller about a change that
  // does not ask to stop, on which it starts its round again.
  changed = observer.has_changed();
  if (!changed) return false;
  observer.mark_seen();
  return stop_requested(observer);
}

// An exception out of a half becomes an ordinary failure with code 1, so the parent still gets its
// second outcome and announces the stream's end.
HalfOutcome take_outcome(async::ChildTask<HalfOutcome>& half) {
  try {
    return half.take();
  } catch (...) {
    return {Kind::Failed, 1};
  }
}

NorvaneQuicEvent stream_data_event(const StreamEntry& entry) {
  return make_event(NORVANE_QUIC_EVENT_STREAM_DATA, entry.endpoint_id, entry.connection_id, entry.stream_id);
}

}  // namespace

// A peer's abort outranks a local failure, and within each rank the receive half comes first. With
// send Failed (1) and recv PeerAborted (7) the result is 7; with send PeerAborted (9) and recv
// Failed (1) it is 9. Finished and StoppedLocally both count as 0.
std::uint64_t stream_close_code(const HalfOutcome& send, const HalfOutcome& recv) noexcept {
  if (recv.kind == Kind::PeerAborted) return recv.code;
  if (send.kind == Kind::PeerAborted) return send.code;
  if (recv.kind == Kind::Failed) return recv.code;
  if (send.kind == Kind::Failed) return send.code;
  return 0;
}

asio::awaitable<HalfOutcome> drive_stream_send(std::shared_ptr<StreamEntry> entry, transport::SendStream send,
                                               OutboundConsumer outbound_queue, async::BroadcastObserver close_observer,
                                               async::BroadcastObserver stop_observer) {
  // One waker serves all four sources and is subscribed before the first of them is polled, so a
  // single wait covers whichever moves next.
  auto waker = async::Waker::create();
  close_observer.subscribe(waker);
  stop_observer.subscribe(waker);
  outbound_queue.subscribe(waker);
  send.subscribe(waker);
  // The acquire load pairs with the rule that close_code is written before close_signal is set:
  // once the signal is seen, the code is the one meant for it.
  auto reset = [&] {
    send.reset(clamp_wire_code(entry->close_code.load(std::memory_order_acquire)));
    return HalfOutcome{Kind::StoppedLocally, 0};
  };
  bool wrote = false;  // since the last wait

  for (;;) {
    if (close_observer.get()) co_return reset();
    // The parent asks for this stop only after the receive half ended by a peer abort or a
    // failure, so nothing is finished or reset here; leaving the coroutine releases the send
    // stream.
    if (stop_observer.get()) co_return HalfOutcome{Kind::StoppedLocally, 0};

    bool changed = false;
    if (consume_change(close_observer, changed)) co_return reset();
    if (changed) continue;
    if (consume_change(stop_observer, changed)) co_return HalfOutcome{Kind::StoppedLocally, 0};
    if (changed) continue;

    if (auto write = outbound_queue.try_receive()) {
      // The abort may have come in while the write was being taken from the queue.
      if (close_observer.get()) co_return reset();
      // The whole write goes out before the half looks at the stop signal again; an abort ends it
      // at once, so that nothing the host aborted reaches the peer, even when the write waits for
      // flow-control credit.
      const std::size_t size = write->data ? write->data->size() : 0;
      // `offset` moves by what the transport accepted: of 100 bytes with 60 taken, the next try
      // starts at 60. An empty write skips the loop, which lets a bare finish through.
      for (std::size_t offset = 0; offset < size;) {
        if (close_observer.get()) co_return reset();
        const auto written = send.try_write(write->data, offset);
        if (written.kind == transport::WriteResult::Kind::Failed) co_return HalfOutcome{Kind::Failed, 1};
        if (written.kind == transport::WriteResult::Kind::WouldBlock) {
          co_await waker->wait();
          continue;
        }
        offset += written.accepted;
        wrote = true;
      }
      if (close_observer.get()) co_return reset();
      if (write->finish) {
        send.finish();
        co_return HalfOutcome{Kind::Finished, 0};
      }
      continue;
    }
    // Reached only when nothing could be received, so writes queued before the producer went away
    // are sent first. A queue that ends without a finishing write still finishes the stream,
    // unless the close signal shows that an abort ended it.
    if (outbound_queue.ended()) {
      if (close_observer.get()) co_return reset();
      send.finish();
      co_return HalfOutcome{Kind::Finished, 0};
    }
    // Looked at only with the queue empty and still open; with no writes to fail, this is how an
    // idle half learns that the peer stopped reading.
    if (auto stopped = send.try_stopped()) {
      switch (stopped->kind) {
        case transport::StoppedResult::Kind::PeerStopped:
          co_return HalfOutcome{Kind::PeerAborted, stopped->code};
        case transport::StoppedResult::Kind::Done:
          co_return HalfOutcome{Kind::Finished, 0};
        case transport::StoppedResult::Kind::Failed:
          co_return HalfOutcome{Kind::Failed, 1};
      }
    }
    // What the queue held is written: it leaves now, not once this task has gone to sleep.
    if (std::exchange(wrote, false)) send.flush_pending();
    co_await waker->wait();
  }
}

asio::awaitable<HalfOutcome> drive_stream_recv(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<StreamEntry> entry,
                                               transport::RecvStream recv, async::BroadcastObserver close_observer,
                                               async::BroadcastObserver stop_observer) {
  auto waker = async::Waker::create();
  close_observer.subscribe(waker);
  stop_observer.subscribe(waker);
  recv.subscribe(waker);
  auto stop_with_close_code = [&] {
    recv.stop(clamp_wire_code(entry->close_code.load(std::memory_order_acquire)));
    return HalfOutcome{Kind::StoppedLocally, 0};
  };
  // A graceful close has no host code to pass on, so the peer is told 0.
  auto stop_gracefully = [&] {
    recv.stop(0);
    return HalfOutcome{Kind::StoppedLocally, 0};
  };
  // While the queue has room an event goes in at once, without a coroutine frame of its own: only a
  // Full first step awaits push_data_event.
  auto first_push = [&](const NorvaneQuicEvent& event, Payload& payload) {
    return try_push_data_event(*inner, *entry->connection, entry.get(), &stop_observer, event, payload);
  };
  // After a push that was refused: the signal that caused it decides the stop code.
  auto stop_after_refused_push = [&] {
    if (close_observer.get()) return stop_with_close_code();
    if (stop_observer.get()) return stop_gracefully();
    return HalfOutcome{Kind::StoppedLocally, 0, entry->connection->close_signal.get()};
  };

  for (;;) {
    if (close_observer.get()) co_return stop_with_close_code();
    if (stop_observer.get()) co_return stop_gracefully();

    bool changed = false;
    if (consume_change(close_observer, changed)) co_return stop_with_close_code();
    if (changed) continue;
    if (consume_change(stop_observer, changed)) co_return stop_gracefully();
    if (changed) continue;

    // Read straight into the event's payload: a buffer a taken event left, grown to what the
    // transport holds when it is smaller. An idle stream keeps no read buffer.
    Payload chunk = inner->spare_payloads.take();
    const auto read = recv.try_read_into(chunk, kReadChunk);
    switch (read.kind) {
      case transport::ReadResult::Kind::Data: {
        const auto event = stream_data_event(*entry);
        const DataPush first = first_push(event, chunk);
        bool queued = first == DataPush::Queued;
        if (first == DataPush::Full)
          queued = co_await push_data_event(inner, entry->connection, entry, &stop_observer, event, std::move(chunk));
        if (!queued) co_return stop_after_refused_push();
        // Reads on without waiting until the transport would block, but passes the signals at the
        // top between chunks.
        continue;
      }
      // The end of the data travels as an empty event with the FIN flag. The half counts as
      // Finished only once that event is queued; a refused push is handled like one of data.
      case transport::ReadResult::Kind::Fin: {
        auto event = stream_data_event(*entry);
        event.flags = NORVANE_QUIC_FLAG_FIN;
        Payload none;
        const DataPush first = first_push(event, none);
        bool queued = first == DataPush::Queued;
        if (first == DataPush::Full)
          queued = co_await push_data_event(inner, entry->connection, entry, &stop_observer, event, {});
        if (queued) co_return HalfOutcome{Kind::Finished, 0};
        co_return stop_after_refused_push();
      }
      case transport::ReadResult::Kind::Reset:
        co_return HalfOutcome{Kind::PeerAborted, read.code};
      case transport::ReadResult::Kind::Failed:
        co_return HalfOutcome{Kind::Failed, 1};
      case transport::ReadResult::Kind::WouldBlock:
        inner->spare_payloads.give(std::move(chunk));
        break;
    }
    co_await waker->wait();
  }
}

asio::awaitable<void> drive_stream(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<StreamEntry> entry,
                                   std::optional<transport::SendStream> send, std::optional<transport::RecvStream> recv,
                                   std::optional<OutboundConsumer> outbound_queue,
                                   async::BroadcastObserver close_observer) {
  // Both setters live in this frame, and the loop below leaves only after both halves have given
  // their outcome.
  async::BroadcastSetter stop_send{false};
  async::BroadcastSetter stop_recv{false};
  auto finish_observer = entry->finish_signal.subscribe();
  bool finish_seen = false;
  auto waker = async::Waker::create();
  finish_observer.subscribe(waker);
  auto executor = co_await asio::this_coro::executor;

  std::optional<async::ChildTask<HalfOutcome>> send_half;
  std::optional<HalfOutcome> send_result;
  if (send && outbound_queue) {
    send_half.emplace(async::spawn_child(executor,
                                         drive_stream_send(entry, std::move(*send), std::move(*outbound_queue),
                                                           close_observer, stop_send.subscribe()),
                                         waker));
  } else {
    // Without a send side the queue's consumer is released at once, and the missing half counts as
    // Finished so that the other one alone decides the code.
    send.reset();
    outbound_queue.reset();
    send_result = HalfOutcome{Kind::Finished, 0};
  }
  std::optional<async::ChildTask<HalfOutcome>> recv_half;
  std::optional<HalfOutcome> recv_result;
  if (recv) {
    recv_half.emplace(async::spawn_child(
        executor, drive_stream_recv(inner, entry, std::move(*recv), close_observer, stop_recv.subscribe()), waker));
  } else {
    recv_result = HalfOutcome{Kind::Finished, 0};
  }

  // A finish request stays set once made, so one made before this driver subscribed is seen too.
  auto act_on_finish_request = [&] {
    if (!finish_seen && finish_observer.get()) {
      finish_seen = true;
      stop_recv.set(true);
    }
  };
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(entry->stream_id));
  for (;;) {
    // A finish request is acted on only after the send half has ended: a graceful close lets
    // queued writes go out before receiving is stopped.
    if (send_result) {
      if (recv_result) break;
      act_on_finish_request();
    }
    // The order of the tests matters: a half that was never started already has its result, so its
    // empty optional is not dereferenced. A result also keeps a finished half from being picked
    // twice.
    const std::array<bool, 3> ready{
        !send_result && send_half->done(),
        !recv_result && recv_half->done(),
        send_result && !recv_result && !finish_seen && finish_observer.has_changed(),
    };
    const auto pick = async::first_ready_fair(ready, rng);
    if (!pick) {
      co_await waker->wait();
      continue;
    }
    switch (*pick) {
      case 0:
        send_result = take_outcome(*send_half);
        act_on_finish_request();
        break;
      case 1:
        recv_result = take_outcome(*recv_half);
        // A peer abort or failure on the receive side ends the whole stream: the host can no
        // longer find it, its queue closes, and the send half is told to stop. After a plain
        // Finished the send half carries on, as a half-closed stream allows.
        if (recv_result->kind == Kind::PeerAborted || recv_result->kind == Kind::Failed) {
          registry_remove(inner->streams, entry->stream_id);
          entry->close_outbound();
          stop_send.set(true);
        }
        break;
      case 2:
        finish_observer.mark_seen();
        if (finish_observer.writer_gone() || finish_observer.get()) {
          finish_seen = true;
          stop_recv.set(true);
        }
        break;
    }
  }
  // A stream whose data could not be delivered because its connection is ending is announced by
  // the connection's shutdown, with the connection's code: a code 0 here would report the cut as
  // a clean end.
  if (recv_result->cut_by_connection) co_return;
  emit_stream_closed_once(*inner, *entry, stream_close_code(*send_result, *recv_result));
}

}  // namespace nq
