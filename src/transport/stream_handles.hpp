// The user's ends of a stream. Each holds its connection's user handle, so an open stream keeps
// the connection open. Move-only.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "async/waker.hpp"
#include "transport/results.hpp"

namespace nq::transport {

class ConnectionCore;

class SendStream {
 public:
  SendStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id) noexcept;
  SendStream(SendStream&& other) noexcept;
  SendStream& operator=(SendStream&& other) noexcept;
  // Dropped without finish() or reset(): finished.
  ~SendStream();

  std::int64_t id() const noexcept { return id_; }

  // Takes a prefix of data[offset..] (at least one byte) while the stream's send window has room;
  // the bytes stay referenced, not copied, until acknowledged. Would-block while the window is
  // full; fails once the stream was finished, reset or stopped by the peer, or the connection lost.
  WriteResult try_write(const SharedBytes& data, std::size_t offset);
  void finish();
  void reset(std::uint64_t code);
  // See ConnectionCore::flush_pending.
  void flush_pending();
  // PeerStopped(code) | Done (finished and acknowledged, reset, or closed) | Failed (connection
  // lost); absent while the stream is still sending.
  std::optional<StoppedResult> try_stopped();
  void subscribe(std::weak_ptr<async::Waker> waker);

  // Writes all of `data`; false when the stream or connection failed first.
  asio::awaitable<bool> write_all(SharedBytes data);
  asio::awaitable<StoppedResult> stopped();

 private:
  void release() noexcept;

  std::shared_ptr<ConnectionCore> connection_;
  std::int64_t id_;
};

// A peer's stream's place within the stream limit this side gave the peer, taken from its
// RecvStream by a user that answers for the stream after its handles are gone. The peer may open
// a stream in its place once this is dropped (from any thread) and the transport is done with the
// stream. Move-only; empty when default-constructed.
class StreamSlot {
 public:
  StreamSlot() noexcept = default;
  StreamSlot(StreamSlot&& other) noexcept;
  StreamSlot& operator=(StreamSlot&& other) noexcept;
  ~StreamSlot();

 private:
  friend class RecvStream;
  StreamSlot(std::weak_ptr<ConnectionCore> connection, std::int64_t id) noexcept;
  void release() noexcept;

  std::weak_ptr<ConnectionCore> connection_;
  std::int64_t id_ = -1;
};

class RecvStream {
 public:
  // `holds_slot`: a peer's stream, whose slot (see StreamSlot) this handle holds.
  RecvStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id, bool holds_slot = false) noexcept;
  RecvStream(RecvStream&& other) noexcept;
  RecvStream& operator=(RecvStream&& other) noexcept;
  // Dropped before the end was read: stopped with code 0. Gives the slot back if it holds it.
  ~RecvStream();

  std::int64_t id() const noexcept { return id_; }

  // Data (n >= 1 bytes, in order) | Fin | Reset(code) | Failed | would-block. Reading gives the
  // peer credit back, so a reader that stops reading stops the peer.
  ReadResult try_read(std::span<std::uint8_t> out);
  // As try_read, appending at most `max` bytes (sized to what is buffered) to `out`.
  ReadResult try_read_into(std::vector<std::uint8_t>& out, std::size_t max);
  // The stream's slot, to hold beyond this handle; empty for a stream this side opened or when
  // taken already.
  StreamSlot take_slot() noexcept;
  void stop(std::uint64_t code);
  void subscribe(std::weak_ptr<async::Waker> waker);

  // Waits until try_read has something other than would-block.
  asio::awaitable<ReadResult> read(std::span<std::uint8_t> out);

 private:
  void release() noexcept;

  std::shared_ptr<ConnectionCore> connection_;
  std::int64_t id_;
  bool holds_slot_;
};

}  // namespace nq::transport
