#include "ffi/connection_driver.hpp"

#include <asio/this_coro.hpp>

#include "async/child_task.hpp"
#include "async/waker.hpp"
#include "ffi/connection_entry.hpp"
#include "ffi/connection_shutdown.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/runtime_inner.hpp"
#include "ffi/stream_lifecycle.hpp"

namespace nq {

namespace {

constexpr std::string_view kClosedLocally = "closed locally";
// Datagrams turned into events per turn of the reader, so that other work of the loop gets in.
constexpr std::size_t kDatagramsPerTurn = 64;

enum class SubTaskStep { Continue, End };

// The shape shared by the three sub-tasks: end once the close signal is raised (it is checked
// before the operation whenever both are ready), otherwise hand each result of `poll` on.
template <class Poll>
asio::awaitable<void> run_sub_task(async::BroadcastObserver close_watch, std::shared_ptr<async::Waker> waker,
                                   Poll poll) {
  close_watch.subscribe(waker);
  for (;;) {
    if (close_watch.get()) co_return;
    if (close_watch.has_changed()) {
      close_watch.mark_seen();
      if (close_watch.writer_gone()) co_return;
      continue;
    }
    const auto step = co_await poll();
    if (!step) {
      co_await waker->wait();
      continue;
    }
    if (*step == SubTaskStep::End) co_return;
  }
}

// Takes the datagrams that wait, several per turn: while the queue has room each one becomes an
// event without a coroutine of its own; the close signal is looked at before each (the push
// refuses once it is raised).
asio::awaitable<void> read_datagrams(transport::QuicConnection connection, async::BroadcastObserver close_watch,
                                     std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> entry) {
  auto waker = async::Waker::create();
  connection.connection->subscribe_datagrams(waker);
  co_await run_sub_task(
      std::move(close_watch), waker, [&]() -> asio::awaitable<std::optional<SubTaskStep>> {
        for (std::size_t taken = 0; taken < kDatagramsPerTurn; ++taken) {
          auto received = connection.connection->try_recv_datagram();
          if (received.would_block()) co_return taken == 0 ? std::nullopt : std::optional(SubTaskStep::Continue);
          if (!received.ready()) co_return SubTaskStep::End;
          auto event = make_event(NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, entry->endpoint_id, entry->connection_id);
          Payload payload = std::move(received.value());
          switch (try_push_data_event(*inner, *entry, nullptr, nullptr, event, payload)) {
            case DataPush::Queued:
              continue;
            case DataPush::Refused:
              co_return SubTaskStep::End;
            case DataPush::Full:
              break;
          }
          const bool queued = co_await push_data_event(inner, entry, nullptr, nullptr, event, std::move(payload));
          if (!queued) co_return SubTaskStep::End;
        }
        co_return SubTaskStep::Continue;
      });
}

asio::awaitable<void> accept_bidi_streams(transport::QuicConnection connection, async::BroadcastObserver close_watch,
                                          std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> entry) {
  auto waker = async::Waker::create();
  connection.connection->subscribe_incoming_streams(waker);
  inner->lifecycle_space.subscribe(waker);
  co_await run_sub_task(std::move(close_watch), waker, [&]() -> asio::awaitable<std::optional<SubTaskStep>> {
    // Past the bound of lifecycle events the stream waits unannounced, holding the peer's limit.
    if (!lifecycle_room(*inner)) co_return std::nullopt;
    auto accepted = connection.connection->try_accept_bidi();
    if (accepted.would_block()) co_return std::nullopt;
    if (!accepted.ready()) co_return SubTaskStep::End;
    auto streams = std::move(accepted.value());
    register_inbound_stream(inner, entry, connection.connection->executor(), std::move(streams.first),
                            std::move(streams.second), false);
    co_return SubTaskStep::Continue;
  });
}

asio::awaitable<void> accept_uni_streams(transport::QuicConnection connection, async::BroadcastObserver close_watch,
                                         std::shared_ptr<RuntimeInner> inner, std::shared_ptr<ConnectionEntry> entry) {
  auto waker = async::Waker::create();
  connection.connection->subscribe_incoming_streams(waker);
  inner->lifecycle_space.subscribe(waker);
  co_await run_sub_task(std::move(close_watch), waker, [&]() -> asio::awaitable<std::optional<SubTaskStep>> {
    // Past the bound of lifecycle events the stream waits unannounced, holding the peer's limit.
    if (!lifecycle_room(*inner)) co_return std::nullopt;
    auto accepted = connection.connection->try_accept_uni();
    if (accepted.would_block()) co_return std::nullopt;
    if (!accepted.ready()) co_return SubTaskStep::End;
    register_inbound_stream(inner, entry, connection.connection->executor(), std::nullopt,
                            std::move(accepted.value()), true);
    co_return SubTaskStep::Continue;
  });
}

}  // namespace

asio::awaitable<void> drive_connection(transport::QuicConnection connection, std::shared_ptr<RuntimeInner> inner,
                                       std::shared_ptr<ConnectionEntry> entry) {
  auto close_watch = entry->close_signal.subscribe();
  auto waker = async::Waker::create();
  auto executor = co_await asio::this_coro::executor;
  auto datagrams = async::spawn_child(
      executor, read_datagrams(connection, entry->close_signal.subscribe(), inner, entry), waker);
  auto bidi = async::spawn_child(
      executor, accept_bidi_streams(connection, entry->close_signal.subscribe(), inner, entry), waker);
  auto uni = async::spawn_child(
      executor, accept_uni_streams(connection, entry->close_signal.subscribe(), inner, entry), waker);

  ShutdownDetails details{0, std::string(kClosedLocally)};
  if (!close_watch.get()) {
    close_watch.subscribe(waker);
    connection.connection->subscribe_closed(waker);
    for (;;) {
      if (close_watch.has_changed()) break;
      if (auto ended = connection.connection->closed_reason()) {
        details = shutdown_details_from_transport_error(*ended);
        break;
      }
      co_await waker->wait();
    }
  }
  entry->close_signal.set(true);
  while (!datagrams.done() || !bidi.done() || !uni.done()) co_await waker->wait();
  emit_connection_shutdown_internal(*inner, *entry, details.code, details.reason, true);
}

}  // namespace nq
