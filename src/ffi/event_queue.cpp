#include "ffi/event_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "async/waker.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/runtime_inner.hpp"
#include "ffi/stream_entry.hpp"

namespace nq {

NorvaneQuicEvent make_event(std::uint32_t kind, std::uint64_t endpoint_id, std::uint64_t connection_id,
                            std::uint64_t stream_id) {
  NorvaneQuicEvent event;
  std::memset(&event, 0, sizeof event);
  event.kind = kind;
  event.endpoint_id = endpoint_id;
  event.connection_id = connection_id;
  event.stream_id = stream_id;
  return event;
}

// Pollers wait only while the queue is empty, and every poller checks the queue under the lock
// before it waits, so only a push into an empty queue needs to wake them. The wake comes after the
// lock is released: a woken poller then does not block on it at once.
void push_lifecycle_event(RuntimeInner& inner, const NorvaneQuicEvent& event, Payload payload,
                          transport::StreamSlot slot) {
  {
    auto events = inner.events.lock();
    if (events->closed) return;
    const bool was_empty = events->queue.empty();
    events->queue.push_back(QueuedEvent{std::move(payload), event, nullptr, std::move(slot)});
    ++events->pending_lifecycle;
    inner.event_pushes.fetch_add(1, std::memory_order_release);
    if (!was_empty) return;
  }
  inner.events_ready.notify_all();
}

bool lifecycle_room(RuntimeInner& inner) { return inner.events.lock()->pending_lifecycle < kMaxPendingLifecycleEvents; }

namespace {

enum class PushAttempt { Queued, Full, Refused };

bool stop_requested(const async::BroadcastObserver& observer) { return observer.writer_gone() || observer.get(); }

// Room for one more data event of `share`: the runtime is below its bound and the connection below
// its part, counting it among the active connections as it is about to be.
bool has_room(const EventQueueState& events, const DataShare& share) {
  if (events.pending_data >= kMaxPendingDataEvents) return false;
  return share.queued < data_share_limit(events.active_shares + (share.idle() ? 1 : 0));
}

// A producer of one connection that waits for room counts that connection as active, so that the
// connections already holding data events get smaller parts and the first room made goes to it.
// Registered on the first full queue, deregistered once it queues or gives up.
class WaitingProducer {
 public:
  WaitingProducer(RuntimeInner& inner, DataShare& share) noexcept : inner_(inner), share_(share) {}
  WaitingProducer(const WaitingProducer&) = delete;
  WaitingProducer& operator=(const WaitingProducer&) = delete;
  ~WaitingProducer() {
    if (!registered_) return;
    auto events = inner_.events.lock();
    leave(*events);
  }

  void enter(EventQueueState& events) noexcept {
    if (registered_) return;
    registered_ = true;
    if (share_.idle()) ++events.active_shares;
    ++share_.waiting;
    ++events.waiting_producers;
  }
  void leave(EventQueueState& events) noexcept {
    if (!registered_) return;
    registered_ = false;
    --share_.waiting;
    --events.waiting_producers;
    if (share_.idle()) --events.active_shares;
  }

 private:
  RuntimeInner& inner_;
  DataShare& share_;
  bool registered_ = false;
};

PushAttempt try_push_data(RuntimeInner& inner, ConnectionEntry& connection, const StreamEntry* stream,
                          WaitingProducer& waiting, const NorvaneQuicEvent& event, Payload& payload) {
  auto streams = connection.streams.lock();
  if (streams->closed) return PushAttempt::Refused;
  if (stream != nullptr && stream->closed.load(std::memory_order_acquire)) return PushAttempt::Refused;
  DataShare& share = *connection.data_share;
  bool was_empty = false;
  {
    auto events = inner.events.lock();
    if (events->closed) return PushAttempt::Refused;
    if (!has_room(*events, share)) {
      waiting.enter(*events);
      return PushAttempt::Full;
    }
    events->queue.push_back(QueuedEvent{std::move(payload), event, connection.data_share});
    inner.event_pushes.fetch_add(1, std::memory_order_release);
    waiting.leave(*events);
    if (share.idle()) ++events->active_shares;
    ++share.queued;
    ++events->pending_data;
    was_empty = events->queue.size() == 1;
  }
  if (was_empty) inner.events_ready.notify_all();  // see push_lifecycle_event
  return PushAttempt::Queued;
}

bool push_signalled(RuntimeInner& inner, ConnectionEntry& connection, const StreamEntry* stream,
                    const async::BroadcastObserver* stop) {
  return inner.shutdown.get() || connection.close_signal.get() || (stream != nullptr && stream->close_signal.get()) ||
         (stop != nullptr && stop_requested(*stop));
}

}  // namespace

DataPush try_push_data_event(RuntimeInner& inner, ConnectionEntry& connection, const StreamEntry* stream,
                             const async::BroadcastObserver* stop, const NorvaneQuicEvent& event, Payload& payload) {
  if (push_signalled(inner, connection, stream, stop)) return DataPush::Refused;
  WaitingProducer waiting(inner, *connection.data_share);
  switch (try_push_data(inner, connection, stream, waiting, event, payload)) {
    case PushAttempt::Queued:
      return DataPush::Queued;
    case PushAttempt::Refused:
      return DataPush::Refused;
    case PushAttempt::Full:
      break;
  }
  return DataPush::Full;
}

asio::awaitable<bool> push_data_event(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> connection,
                                      std::shared_ptr<StreamEntry> stream, const async::BroadcastObserver* stop,
                                      NorvaneQuicEvent event, Payload payload) {
  // Fast path: no subscription is needed while the queue has room.
  auto signalled = [&] { return push_signalled(*inner, *connection, stream.get(), stop); };
  if (signalled()) co_return false;
  WaitingProducer waiting(*inner, *connection->data_share);
  switch (try_push_data(*inner, *connection, stream.get(), waiting, event, payload)) {
    case PushAttempt::Queued:
      co_return true;
    case PushAttempt::Refused:
      co_return false;
    case PushAttempt::Full:
      break;
  }

  // No room: watch every stop signal and the queue's room notification, registering before each
  // re-check so that nothing fired in between is lost.
  auto waker = async::Waker::create();
  auto shutdown_watch = inner->shutdown.subscribe();
  shutdown_watch.subscribe(waker);
  auto connection_watch = connection->close_signal.subscribe();
  connection_watch.subscribe(waker);
  std::optional<async::BroadcastObserver> stream_watch;
  if (stream) {
    stream_watch.emplace(stream->close_signal.subscribe());
    stream_watch->subscribe(waker);
  }
  std::optional<async::BroadcastObserver> stop_watch;
  if (stop != nullptr) {
    stop_watch.emplace(*stop);
    stop_watch->subscribe(waker);
  }
  inner->event_space.subscribe(waker);
  for (;;) {
    if (signalled()) co_return false;
    switch (try_push_data(*inner, *connection, stream.get(), waiting, event, payload)) {
      case PushAttempt::Queued:
        co_return true;
      case PushAttempt::Refused:
        co_return false;
      case PushAttempt::Full:
        break;
    }
    co_await waker->wait();
  }
}

std::int32_t take_next_event(RuntimeInner& inner, std::int32_t timeout_ms, NorvaneQuicEvent* out_event,
                             std::uint8_t* payload_buffer, std::int32_t payload_capacity,
                             std::uint32_t* out_payload_len) {
  using Clock = std::chrono::steady_clock;
  if (out_payload_len != nullptr) *out_payload_len = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);

  auto events = inner.events.lock();
  bool waited = false;
  for (;;) {
    if (!events->queue.empty()) {
      QueuedEvent& front = events->queue.front();
      const std::size_t length = front.payload.size();
      if (out_payload_len != nullptr) *out_payload_len = static_cast<std::uint32_t>(length);
      if (length > static_cast<std::size_t>(payload_capacity)) return NORVANE_QUIC_BUFFER_TOO_SMALL;
      QueuedEvent taken = std::move(front);
      events->queue.pop_front();
      *out_event = taken.event;
      out_event->payload_len = static_cast<std::uint32_t>(length);
      // Producers re-check after subscribing, so only a step that lets one of them in needs to
      // wake them: the runtime leaving its bound, this connection leaving its part, or the
      // connection going idle (every other part grows).
      bool room_made = false;
      bool lifecycle_room_made = false;
      if (taken.share && taken.share->queued > 0 && events->pending_data > 0) {
        DataShare& share = *taken.share;
        room_made = events->pending_data == kMaxPendingDataEvents ||
                    share.queued >= data_share_limit(events->active_shares);
        --events->pending_data;
        --share.queued;
        if (share.idle()) {
          --events->active_shares;
          room_made = true;
        }
        room_made = room_made && events->waiting_producers > 0;
      } else if (!taken.share && events->pending_lifecycle > 0) {
        lifecycle_room_made = events->pending_lifecycle-- == kMaxPendingLifecycleEvents;
      }
      events.unlock();
      if (length > 0) std::memcpy(payload_buffer, taken.payload.data(), length);
      inner.spare_payloads.give(std::move(taken.payload));
      if (room_made) inner.event_space.notify_all();
      if (lifecycle_room_made) inner.lifecycle_space.notify_all();
      return NORVANE_QUIC_EVENT_DELIVERED;
    }
    if (timeout_ms == 0 || events->closed) return NORVANE_QUIC_OK;
    if (!waited) {
      // The first time round, poll a while without the lock before sleeping (see idle_spin.hpp).
      waited = true;
      if (inner.poll_spin.enabled()) inner.poll_spin.note_traffic(Clock::now(), inner.traffic.total());
      if (inner.poll_spin.should_spin()) {
        const std::uint64_t seen = inner.event_pushes.load(std::memory_order_relaxed);
        auto until = Clock::now() + async::IdleSpin::kBudget;
        if (timeout_ms > 0) until = std::min(until, deadline);
        events.unlock();
        inner.poll_spin.spun(async::IdleSpin::poll_until(
            [&] { return inner.event_pushes.load(std::memory_order_acquire) != seen; }, until));
        events.native().lock();
        continue;
      }
    }
    if (timeout_ms < 0) {
      inner.events_ready.wait(events.native());
    } else {
      if (Clock::now() >= deadline) return NORVANE_QUIC_OK;
      if (inner.events_ready.wait_until(events.native(), deadline) == std::cv_status::timeout &&
          events->queue.empty())
        return NORVANE_QUIC_OK;
    }
  }
}

void close_event_queue(RuntimeInner& inner) {
  auto events = inner.events.lock();
  events->closed = true;
  inner.event_pushes.fetch_add(1, std::memory_order_release);
  inner.events_ready.notify_all();
}

}  // namespace nq
