// The runtime's event queue: lifecycle events are always accepted (past their bound, peers' new
// connections and streams are not taken in until the host polls, see lifecycle_room), data events
// are bounded and their producers wait (asynchronously) for room, which slows network reading to
// the host's pace.
// Each connection may hold only its share of the bound, so one that the host cannot keep up with
// waits while the others still get their data in.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "async/broadcast.hpp"
#include "config/limits.hpp"
#include "ffi/data_share.hpp"
#include "ffi/spare_payloads.hpp"
#include "norvane_quic.h"
#include "transport/stream_handles.hpp"

namespace nq {

struct RuntimeInner;
struct ConnectionEntry;
struct StreamEntry;

inline constexpr std::uint64_t kMaxPendingDataEvents = limits::pending_data_events;
inline constexpr std::uint64_t kMaxConnectionDataEvents = limits::connection_data_events;
inline constexpr std::uint64_t kMaxPendingLifecycleEvents = limits::pending_lifecycle_events;

struct QueuedEvent {
  Payload payload;
  NorvaneQuicEvent event;
  std::shared_ptr<DataShare> share;  // a data event: its connection's share; null for lifecycle events
  // A peer stream's slot on its StreamClosed, given back to the transport when the host takes
  // the event (or when the queue drops it).
  transport::StreamSlot slot = {};
};

struct EventQueueState {
  std::deque<QueuedEvent> queue;
  std::uint64_t pending_data = 0;
  std::uint64_t pending_lifecycle = 0;
  std::uint64_t active_shares = 0;      // shares that are not idle
  std::uint64_t waiting_producers = 0;  // data producers waiting for room, of every connection
  bool closed = false;
};

// How many data events one connection may hold while `active` connections hold or wait for some:
// an equal part of the runtime's bound, at most the per-connection bound and at least one.
constexpr std::uint64_t data_share_limit(std::uint64_t active) noexcept {
  const std::uint64_t part = kMaxPendingDataEvents / (active == 0 ? 1 : active);
  return part > kMaxConnectionDataEvents ? kMaxConnectionDataEvents : (part == 0 ? 1 : part);
}

// A record with every field zero except the ones given.
NorvaneQuicEvent make_event(std::uint32_t kind, std::uint64_t endpoint_id, std::uint64_t connection_id = 0,
                            std::uint64_t stream_id = 0);

// Queues a lifecycle event; never waits; discarded silently once the queue is closed. Past
// kMaxPendingLifecycleEvents it is still queued: what would add new ones asks lifecycle_room first.
void push_lifecycle_event(RuntimeInner& inner, const NorvaneQuicEvent& event, Payload payload,
                          transport::StreamSlot slot = {});

// Whether the queue holds fewer than kMaxPendingLifecycleEvents lifecycle events: peers' new
// connections and streams are taken in only then. inner.lifecycle_space is notified when the queue
// falls below the bound again.
bool lifecycle_room(RuntimeInner& inner);

// The first step of push_data_event, which never waits: Queued and Refused settle the push (as
// push_data_event's true and false); Full queues nothing and leaves `payload` to the caller, who
// then awaits push_data_event. Spares a coroutine frame per event while the queue has room.
enum class DataPush { Queued, Refused, Full };
DataPush try_push_data_event(RuntimeInner& inner, ConnectionEntry& connection, const StreamEntry* stream,
                             const async::BroadcastObserver* stop, const NorvaneQuicEvent& event, Payload& payload);

// Queues a data event of `connection` (and `stream`, for stream data), waiting while the queue
// holds its maximum of data events or the connection its share of them. Completes with false,
// discarding the payload, when the runtime shuts down, the connection or stream is closing or
// reported closed, or `stop` is raised.
asio::awaitable<bool> push_data_event(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> connection,
                                      std::shared_ptr<StreamEntry> stream, const async::BroadcastObserver* stop,
                                      NorvaneQuicEvent event, Payload payload);

// norvane_quic_next_event after the gate and the argument checks.
std::int32_t take_next_event(RuntimeInner& inner, std::int32_t timeout_ms, NorvaneQuicEvent* out_event,
                             std::uint8_t* payload_buffer, std::int32_t payload_capacity,
                             std::uint32_t* out_payload_len);

// Marks the queue closed and wakes every poller; later pushes are discarded.
void close_event_queue(RuntimeInner& inner);

}  // namespace nq
