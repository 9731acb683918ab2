// norvane_quic_stream_open / _send / _close, and the open task of a locally opened stream.
#include <cstring>
#include <memory>
#include <vector>

#include "async/waker.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/fault_barrier.hpp"
#include "ffi/runtime_handle.hpp"
#include "ffi/stream_driver.hpp"
#include "ffi/stream_entry.hpp"
#include "ffi/stream_lifecycle.hpp"
#include "norvane_quic.h"

namespace nq {
namespace {

// Waits for the peer's stream credit, then drives the stream. While it waits, the stream's close
// (an abort, or its connection's shutdown, each of which announces the stream itself) ends the
// task, so that a stream closed before it could open holds neither the task nor its queued writes
// until credit comes. A connection that fails meanwhile fails the open with code 1.
asio::awaitable<void> run_stream_open_task(transport::QuicConnection connection, std::shared_ptr<RuntimeInner> inner,
                                           std::shared_ptr<StreamEntry> entry, OutboundConsumer queue,
                                           async::BroadcastObserver close_observer, bool bidirectional) {
  transport::ConnectionCore& core = *connection.connection;
  auto waker = async::Waker::create();
  core.subscribe_stream_capacity(waker);
  core.subscribe(waker);
  close_observer.subscribe(waker);
  std::optional<transport::SendStream> send;
  std::optional<transport::RecvStream> recv;
  for (;;) {
    std::optional<transport::ConnectionError> failure;
    if (bidirectional) {
      auto opened = core.try_open_bidi();
      if (opened.ready()) {
        send.emplace(std::move(opened.value().first));
        recv.emplace(std::move(opened.value().second));
        break;
      }
      if (opened.failed()) failure = opened.error();
    } else {
      auto opened = core.try_open_uni();
      if (opened.ready()) {
        send.emplace(std::move(opened).value());
        break;
      }
      if (opened.failed()) failure = opened.error();
    }
    if (failure) {
      set_error(*inner, NorvaneQuicError::connection(failure->to_string()).display());
      emit_stream_closed_once(*inner, *entry, 1);
      co_return;
    }
    if (close_observer.get()) co_return;
    co_await waker->wait();
  }
  co_await drive_stream(std::move(inner), std::move(entry), std::move(send), std::move(recv), std::move(queue),
                        std::move(close_observer));
}

}  // namespace
}  // namespace nq

extern "C" NORVANE_QUIC_API int32_t norvane_quic_stream_open(NorvaneQuicRuntime* runtime, uint64_t connection_id,
                                                             int32_t bidirectional, uint64_t* stream_id_out) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (stream_id_out == nullptr || connection_id == 0) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    *stream_id_out = 0;
    nq::RuntimeInner& inner = guard->inner();
    auto connection = nq::registry_find(inner.connections, connection_id);
    if (!connection) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    auto transport = connection->transport_copy();
    if (!transport) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;

    std::shared_ptr<nq::StreamEntry> entry;
    std::optional<nq::OutboundConsumer> consumer;
    std::optional<nq::async::BroadcastObserver> close_observer;
    {
      auto streams = connection->streams.lock();
      if (streams->closed) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
      entry = std::make_shared<nq::StreamEntry>();
      entry->connection = connection;
      entry->endpoint_id = connection->endpoint_id;
      entry->connection_id = connection_id;
      entry->stream_id = inner.allocate_id();
      auto [producer, queue] = nq::async::make_bounded_queue<nq::StreamOutboundWrite>(nq::kStreamSendQueueCapacity);
      *entry->outbound.lock() = std::move(producer);
      consumer.emplace(std::move(queue));
      close_observer.emplace(entry->close_signal.subscribe());
      streams->stream_set[entry->stream_id] = entry;
      nq::registry_insert(inner.streams, entry->stream_id, entry);
    }
    const std::uint64_t id = entry->stream_id;
    auto on_failure = [inner = guard->inner_ptr(), entry] {
      nq::emit_stream_closed_once(*inner, *entry, nq::kInternalFailureCode);
    };
    const auto executor = transport->connection->executor();
    nq::spawn_on_runtime(inner, executor,
                         nq::run_stream_open_task(std::move(*transport), guard->inner_ptr(), std::move(entry),
                                                  std::move(*consumer), std::move(*close_observer),
                                                  bidirectional != 0),
                         std::move(on_failure));
    *stream_id_out = id;
    return NORVANE_QUIC_OK;
  });
}

extern "C" NORVANE_QUIC_API int32_t norvane_quic_stream_send(NorvaneQuicRuntime* runtime, uint64_t stream_id,
                                                             const uint8_t* data, int32_t data_len, int32_t fin) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (stream_id == 0 || data_len < 0 || (data_len > 0 && data == nullptr)) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    auto entry = nq::registry_find(guard->inner().streams, stream_id);
    if (!entry) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    nq::StreamOutboundWrite write;
    if (data_len > 0) write.data = std::make_shared<const std::vector<std::uint8_t>>(data, data + data_len);
    write.finish = fin != 0;
    // Queued under the slot's lock (the queue's and the wakers' locks are leaves): a copy of the
    // producer would take and give back a share of the queue, two more turns of its lock.
    std::optional<nq::async::SendOutcome> outcome;
    {
      auto slot = entry->outbound.lock();
      if (!slot.damaged() && *slot) outcome = (*slot)->try_send(write);
    }
    if (!outcome) {
      nq::set_error(guard->inner(), "cannot send on closed or inbound unidirectional stream");
      return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    }
    switch (*outcome) {
      case nq::async::SendOutcome::Accepted:
        return NORVANE_QUIC_OK;
      case nq::async::SendOutcome::Full:
        return NORVANE_QUIC_ERR_QUEUE_FULL;
      case nq::async::SendOutcome::Closed:
        return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    }
    return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
  });
}

extern "C" NORVANE_QUIC_API void norvane_quic_stream_close(NorvaneQuicRuntime* runtime, uint64_t stream_id,
                                                           uint64_t error_code) {
  nq::silent_barrier([&] {
    auto guard = nq::enter_runtime(runtime);
    if (!guard || stream_id == 0) return;
    auto entry = nq::registry_remove(guard->inner().streams, stream_id);
    if (!entry) return;
    if (error_code != 0) {
      // The announcement raises the close signal and closes the send queue itself, after it has
      // claimed the stream's end: raising the signal first would let the driver finish and
      // announce its own code before this one.
      const std::uint64_t code = nq::clamp_wire_code(error_code);
      entry->close_code.store(code, std::memory_order_release);
      nq::emit_stream_closed_once(guard->inner(), *entry, code);
    } else {
      entry->close_outbound();
      entry->finish_signal.set(true);
    }
  });
}
