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
    events->queue.push_back(QueuedEvent{std::move(payload), event, false, std::move(slot)});
    if (!was_empty) return;
  }
  inner.events_ready.notify_all();
}

namespace {

enum class PushAttempt { Queued, Full, Refused };

bool stop_requested(const async::BroadcastObserver& observer) { return observer.writer_gone() || observer.get(); }

PushAttempt try_push_data(RuntimeInner& inner, ConnectionEntry& connection, const StreamEntry* stream,
                          const NorvaneQuicEvent& event, Payload& payload) {
  auto streams = connection.streams.lock();
  if (streams->closed) return PushAttempt::Refused;
  if (stream != nullptr && stream->closed.load(std::memory_order_acquire)) return PushAttempt::Refused;
  bool was_empty = false;
  {
    auto events = inner.events.lock();
    if (events->closed) return PushAttempt::Refused;
    if (events->pending_data >= kMaxPendingDataEvents) return PushAttempt::Full;
    ++events->pending_data;
    was_empty = events->queue.empty();
    events->queue.push_back(QueuedEvent{std::move(payload), event, true});
  }
  if (was_empty) inner.events_ready.notify_all();  // see push_lifecycle_event
  return PushAttempt::Queued;
}

}  // namespace

asio::awaitable<bool> push_data_event(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> connection,
                                      std::shared_ptr<StreamEntry> stream, const async::BroadcastObserver* stop,
                                      NorvaneQuicEvent event, Payload payload) {
  // Fast path: no subscription is needed while the queue has room.
  auto signalled = [&] {
    return inner->shutdown.get() || connection->close_signal.get() || (stream && stream->close_signal.get()) ||
           (stop != nullptr && stop_requested(*stop));
  };
  if (signalled()) co_return false;
  switch (try_push_data(*inner, *connection, stream.get(), event, payload)) {
    case PushAttempt::Queued:
      co_return true;
    case PushAttempt::Refused:
      co_return false;
    case PushAttempt::Full:
      break;
  }

  // The queue is full: watch every stop signal and the queue's room notification, registering
  // before each re-check so that nothing fired in between is lost.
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
    switch (try_push_data(*inner, *connection, stream.get(), event, payload)) {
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
  for (;;) {
    if (!events->queue.empty()) {
      QueuedEvent& front = events->queue.front();
      const std::size_t length = front.payload.size();
      if (out_payload_len != nullptr) *out_payload_len = static_cast<std::uint32_t>(length);
      if (length > static_cast<std::size_t>(payload_capacity)) return 2;
      QueuedEvent taken = std::move(front);
      events->queue.pop_front();
      *out_event = taken.event;
      out_event->payload_len = static_cast<std::uint32_t>(length);
      // Producers wait only on a full queue, and re-check after subscribing: only the step down
      // from full needs to wake them.
      bool room_made = false;
      if (taken.counted && events->pending_data > 0) {
        room_made = events->pending_data == kMaxPendingDataEvents;
        --events->pending_data;
      }
      events.unlock();
      if (length > 0) std::memcpy(payload_buffer, taken.payload.data(), length);
      if (room_made) inner.event_space.notify_all();
      return 1;
    }
    if (timeout_ms == 0 || events->closed) return 0;
    if (timeout_ms < 0) {
      inner.events_ready.wait(events.native());
    } else {
      if (Clock::now() >= deadline) return 0;
      if (inner.events_ready.wait_until(events.native(), deadline) == std::cv_status::timeout &&
          events->queue.empty())
        return 0;
    }
  }
}

void close_event_queue(RuntimeInner& inner) {
  auto events = inner.events.lock();
  events->closed = true;
  inner.events_ready.notify_all();
}

}  // namespace nq
