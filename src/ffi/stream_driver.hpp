// The task that moves one stream's bytes between the host side (send queue, events) and the
// transport, and decides when and how the stream ends.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/broadcast.hpp"
#include "ffi/stream_entry.hpp"
#include "transport/quic_connection.hpp"

namespace nq {

struct RuntimeInner;

struct HalfOutcome {
  enum class Kind { Finished = 0, PeerAborted = 1, Failed = 2, StoppedLocally = 3 };
  Kind kind = Kind::Finished;
  std::uint64_t code = 0;  // PeerAborted: the peer's code; Failed: 1
  // StoppedLocally because the connection is ending: its shutdown announces the stream.
  bool cut_by_connection = false;
};

asio::awaitable<void> drive_stream(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<StreamEntry> entry,
                                   std::optional<transport::SendStream> send, std::optional<transport::RecvStream> recv,
                                   std::optional<OutboundConsumer> outbound_queue,
                                   async::BroadcastObserver close_observer);

asio::awaitable<HalfOutcome> drive_stream_send(std::shared_ptr<StreamEntry> entry, transport::SendStream send,
                                               OutboundConsumer outbound_queue, async::BroadcastObserver close_observer,
                                               async::BroadcastObserver stop_observer);

asio::awaitable<HalfOutcome> drive_stream_recv(std::shared_ptr<RuntimeInner> inner, std::shared_ptr<StreamEntry> entry,
                                               transport::RecvStream recv, async::BroadcastObserver close_observer,
                                               async::BroadcastObserver stop_observer);

// The code a stream's end is announced with, from the outcomes of its two halves.
std::uint64_t stream_close_code(const HalfOutcome& send, const HalfOutcome& recv) noexcept;

}  // namespace nq
