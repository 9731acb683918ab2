// The registry entry of one stream, and the writes queued on it for the stream's driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "async/bounded_queue.hpp"
#include "async/broadcast.hpp"
#include "config/limits.hpp"
#include "sync/guarded.hpp"
#include "transport/results.hpp"
#include "transport/stream_handles.hpp"

namespace nq {

struct ConnectionEntry;

struct StreamOutboundWrite {
  // Copied once from the host, then shared read-only with the transport until acknowledged.
  transport::SharedBytes data;  // null for an empty write
  bool finish = false;
};

inline constexpr std::size_t kStreamSendQueueCapacity = limits::stream_send_queue;

using OutboundProducer = async::QueueProducer<StreamOutboundWrite>;
using OutboundConsumer = async::QueueConsumer<StreamOutboundWrite>;

// Members are declared in reverse release order: the connection reference goes first.
struct StreamEntry {
  std::uint64_t endpoint_id = 0;
  std::uint64_t connection_id = 0;
  std::uint64_t stream_id = 0;
  std::atomic<std::uint64_t> close_code{0};  // written before close_signal is set
  std::atomic<bool> closed{false};           // set once by whoever announces the stream's end
  async::BroadcastSetter close_signal{false};
  async::BroadcastSetter finish_signal{false};  // a graceful close; the value stays set
  Guarded<std::optional<OutboundProducer>> outbound;  // empty: the stream takes no writes
  std::shared_ptr<ConnectionEntry> connection;
  // A peer-opened stream's place within its peer's stream limit, guarded by the connection's
  // stream lock. The stream's StreamClosed event carries it to the host, so the peer may open a
  // stream in its place only once the host has taken that event.
  transport::StreamSlot slot;

  // Takes the producer out and releases it, which closes the send queue once no other producer
  // exists. Skipped when the lock is damaged.
  void close_outbound();
};

inline void StreamEntry::close_outbound() {
  std::optional<OutboundProducer> released;
  auto slot = outbound.lock();
  if (slot.damaged()) return;
  released = std::move(*slot);
  slot->reset();
}

}  // namespace nq
