/*
 * Brings a peer-opened stream into the host's view and takes a stream out of it again. Both steps
 * run under the connection's stream lock, which keeps the connection's set, the runtime's registry
 * and the lifecycle events in agreement. Registration announces the stream and then starts its
 * driver; the end is announced by whichever caller first sets `closed`.
 */
#include "ffi/stream_lifecycle.hpp"

#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"
#include "ffi/stream_driver.hpp"
#include "ffi/stream_entry.hpp"

namespace nq {

void register_inbound_stream(const std::shared_ptr<RuntimeInner>& inner, const std::shared_ptr<ConnectionEntry>& connection,
                             const asio::any_io_executor& executor, std::optional<transport::SendStream> send,
                             transport::RecvStream recv, bool unidirectional) {
  std::shared_ptr<StreamEntry> entry;
  std::optional<async::BroadcastObserver> close_watch;
  std::optional<OutboundConsumer> consumer;
  {
    auto streams = connection->streams.lock();
    // Tested under the same lock as the insertion, so a closed set gains no stream.
    if (streams->closed || connection->close_signal.get()) return;  // both transport streams are released
    entry = std::make_shared<StreamEntry>();
    entry->connection = connection;
    entry->endpoint_id = connection->endpoint_id;
    entry->connection_id = connection->connection_id;
    entry->stream_id = inner->allocate_id();
    // Subscribed before the entry can be found by id, so the driver's observer predates any close
    // through the registry.
    close_watch.emplace(entry->close_signal.subscribe());
    entry->slot = recv.take_slot();
    if (send) {
      auto [producer, queue] = async::make_bounded_queue<StreamOutboundWrite>(kStreamSendQueueCapacity);
      *entry->outbound.lock() = std::move(producer);
      consumer.emplace(std::move(queue));
    }
    streams->stream_set[entry->stream_id] = entry;
    registry_insert(inner->streams, entry->stream_id, entry);
    auto event = make_event(NORVANE_QUIC_EVENT_STREAM_OPENED, entry->endpoint_id, entry->connection_id,
                            entry->stream_id);
    event.flags = unidirectional ? NORVANE_QUIC_FLAG_UNIDIRECTIONAL : 0;
    // Queued before the driver exists, so the stream's data and closing events cannot come ahead
    // of it.
    push_lifecycle_event(*inner, event, {});
  }
  // Started outside the lock: if the task cannot be started, `on_failure` runs within this call
  // and takes the stream lock itself.
  auto on_failure = [inner, entry] { emit_stream_closed_once(*inner, *entry, kInternalFailureCode); };
  spawn_on_runtime(*inner, executor,
                   drive_stream(inner, entry, std::move(send), std::move(recv), std::move(consumer),
                                std::move(*close_watch)),
                   std::move(on_failure));
}

void emit_stream_closed_once(RuntimeInner& inner, StreamEntry& entry, std::uint64_t code) {
  auto streams = entry.connection->streams.lock();
  if (entry.closed.exchange(true, std::memory_order_acq_rel)) return;
  // Holds the set's reference to the end, so that erasing it cannot free `entry` while it is still
  // in use below.
  std::shared_ptr<StreamEntry> own_reference;
  if (auto it = streams->stream_set.find(entry.stream_id); it != streams->stream_set.end()) {
    own_reference = std::move(it->second);
    streams->stream_set.erase(it);
  }
  registry_remove(inner.streams, entry.stream_id);
  // Set before the producer is released, so a send half that finds its queue ended also sees the
  // close and resets instead of finishing.
  entry.close_signal.set(true);
  entry.close_outbound();
  transport::StreamSlot slot = std::move(entry.slot);  // given back here when no event carries it
  if (!streams->closed) {
    auto event = make_event(NORVANE_QUIC_EVENT_STREAM_CLOSED, entry.endpoint_id, entry.connection_id, entry.stream_id);
    event.code = code;
    push_lifecycle_event(inner, event, {}, std::move(slot));
  }
}

}  // namespace nq
