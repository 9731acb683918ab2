// The state of one stream inside a connection: the bytes waiting to be sent or acknowledged, the
// bytes received and not yet read, and how each direction ended. Guarded by the connection's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "async/waker.hpp"
#include "transport/block_pool.hpp"
#include "transport/fifo_queue.hpp"
#include "transport/ngtcp2_session.hpp"
#include "transport/results.hpp"

namespace nq::transport {

// The caller's buffers, referenced (not copied) from the write until the peer acknowledged them or
// the stream is gone: ngtcp2 reads them again for retransmissions.
class SendBuffer {
 public:
  void push(SharedBytes data, std::size_t offset, std::size_t length);
  std::uint64_t written() const noexcept { return written_; }
  std::uint64_t sent() const noexcept { return sent_; }
  std::uint64_t acked() const noexcept { return acked_; }
  std::uint64_t unacked() const noexcept { return written_ - acked_; }
  bool has_unsent() const noexcept { return sent_ < written_; }
  // The unsent data from sent() on, in at most out.size() pieces; returns the number of pieces.
  std::size_t unsent(std::span<DataPiece> out) const noexcept;
  void mark_sent(std::size_t bytes) noexcept;
  // ngtcp2 acknowledges in increasing order without overlap.
  void acknowledge(std::uint64_t offset, std::uint64_t length) noexcept;
  // After a reset: what was never sent is let go at once; what was sent stays referenced until
  // acknowledged, since ngtcp2 may still read it.
  void drop_unsent() noexcept;
  void clear() noexcept;

 private:
  struct Chunk {
    SharedBytes owner;
    const std::uint8_t* base = nullptr;
    std::size_t length = 0;
  };
  FifoQueue<Chunk> chunks_;        // front: the oldest byte not yet acknowledged
  std::uint64_t front_offset_ = 0;  // stream offset of chunks_.front()
  std::size_t unsent_chunk_ = 0;    // index of the chunk holding sent_
  std::size_t unsent_skip_ = 0;     // bytes of that chunk already sent
  std::uint64_t written_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
};

class ReceiveBuffer {
 public:
  void append(std::span<const std::uint8_t> data, BlockPool& pool);
  std::size_t read(std::span<std::uint8_t> out, BlockPool& pool);
  // Appends up to `max` bytes to `out` (one copy, no zero-filling); the number appended.
  std::size_t read_into(std::vector<std::uint8_t>& out, std::size_t max, BlockPool& pool);
  std::size_t size() const noexcept { return size_; }
  void clear(BlockPool& pool);

 private:
  // Hands the next contiguous piece (at most `max` bytes) to `sink` and consumes it.
  template <class Sink>
  std::size_t consume(std::size_t max, BlockPool& pool, Sink sink);

  FifoQueue<BlockPool::Chunk> chunks_;
  std::size_t head_ = 0;  // read position in the first chunk
  std::size_t tail_ = 0;  // fill of the last chunk
  std::size_t size_ = 0;
};

struct StreamState {
  StreamState(std::int64_t id, bool local, bool bidi);

  const std::int64_t id;
  const bool local;
  const bool bidi;
  bool has_send() const noexcept { return bidi || local; }
  bool has_recv() const noexcept { return bidi || !local; }

  // Sending.
  SendBuffer send;
  bool fin_requested = false;  // the writer finished
  bool fin_sent = false;       // ngtcp2 took the end of the stream
  bool reset_sent = false;     // this side reset the stream
  std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING
  bool write_shut = false;                 // ngtcp2 refuses further data (reset on the peer's request)
  bool in_send_queue = false;
  bool send_handle = false;

  // Receiving.
  ReceiveBuffer received;
  bool fin_received = false;
  bool fin_read = false;
  std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
  bool stopped = false;                     // this side asked the peer to stop
  bool recv_handle = false;

  bool awaiting_accept = false;  // announced to the user, not taken yet
  // A peer's stream keeps its place within the limit the peer was given until the transport is
  // done with it (ended) and the user has let go of it (its RecvStream or StreamSlot is gone).
  bool slot_held;
  // ngtcp2 reported the peer's stream open (a frame of its own, not only a higher-numbered
  // stream, made ngtcp2 track it). ngtcp2 gives the peer a slot back by itself for a stream it
  // ends without having reported it open: a RESET_STREAM as its first frame.
  bool opened_in_ngtcp2 = false;
  bool credit_returned = false;  // the peer got this stream's slot back
  bool closed = false;           // ngtcp2 is done with the stream
  async::WakerList wakers;

  // Done as far as the transport goes. ngtcp2 0.12.1 never reports the close of a peer's
  // unidirectional stream, so there the end of its data stands in: read to the end, reset, or
  // stopped and ended by the peer.
  bool ended() const noexcept {
    if (local || bidi) return closed;
    return fin_read || reset_code.has_value() || (stopped && fin_received);
  }
};

}  // namespace nq::transport
