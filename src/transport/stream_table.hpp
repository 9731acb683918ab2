// The streams of one connection and what the engine owes the peer for them: the stream states,
// the queue of streams with something to send, the peer's streams announced but not taken yet,
// the places those the user holds take within the stream limits we gave the peer, and the stream
// and connection credit to hand back. Pure bookkeeping: the engine makes every ngtcp2 call
// itself, with what take_credit() and the queues tell it. Guarded by the engine lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "transport/fifo_queue.hpp"
#include "transport/stream_state.hpp"

namespace nq::transport {

class StreamTable {
 public:
  // `bidi_limit` and `uni_limit`: the peer's streams the user may hold at once of each kind.
  StreamTable(bool server, std::uint64_t bidi_limit, std::uint64_t uni_limit) noexcept;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  StreamState* find(std::int64_t id);
  StreamState& add(std::int64_t id, bool local, bool bidi);
  template <class Visit>
  void for_each(Visit visit) {
    for (auto& [id, stream] : streams_) visit(*stream);
  }

  // The peer opened stream `id` (the caller checked that it may): every stream of its kind below
  // it not seen yet opens too, and all are announced in order. Null for a stream below those
  // already opened (it is gone, released).
  StreamState* open_remote(std::int64_t id, bool bidi);
  // The next announced peer stream of the kind, once the user may hold one more; it then counts
  // towards that limit until slot_returned().
  std::optional<std::int64_t> take_incoming(bool bidi);
  bool peer_room(bool bidi) const noexcept;
  // A peer stream the user held is let go of. True when that made room for an announced one.
  bool slot_returned(StreamState& stream);
  // A peer's stream that ngtcp2 ended before reporting it open, not taken by the user: it
  // carried nothing, ngtcp2 gave the peer its slot back, and nothing of it is kept.
  void drop_unannounced(StreamState& stream);

  // Sending: streams with something to send take turns; those blocked by flow control wait for the
  // next round.
  void queue_send(StreamState& stream);
  FifoQueue<std::int64_t>& send_queue() noexcept { return send_queue_; }
  std::vector<std::int64_t>& blocked() noexcept { return blocked_; }
  // No stream waits to send, whether for its turn or for credit.
  bool idle_for_sending() const noexcept { return send_queue_.empty() && blocked_.empty(); }
  void retry_blocked();
  // The connection is closing: nothing more is sent, and the writers' buffers go.
  void stop_sending();

  // Received bytes nobody will read are credited back to the peer's connection window.
  void note_unread(std::size_t bytes) noexcept { connection_credit_due_ += bytes; }
  void discard_received(StreamState& stream);
  // A peer's stream gives its place within the peer's stream limit back once the transport is
  // done with it and the user has let go of it.
  void maybe_return_credit(StreamState& stream);
  struct Credit {
    std::uint64_t bidi_streams = 0;
    std::uint64_t uni_streams = 0;
    std::uint64_t connection_bytes = 0;
  };
  Credit take_credit() noexcept;

  // A stream whose state may now go (a handle let go, it ended); looked at by release_due().
  void release_later(std::int64_t id) { releases_due_.push_back(id); }
  // Lets each such stream go that nobody holds or awaits and that is over (`connection_over`:
  // every stream is).
  void release_due(bool connection_over);

  BlockPool& blocks() noexcept { return blocks_; }

 private:
  std::unordered_map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  FifoQueue<std::int64_t> send_queue_;
  std::vector<std::int64_t> blocked_;
  std::array<FifoQueue<std::int64_t>, 2> incoming_;  // [0] unidirectional, [1] bidirectional
  std::array<std::int64_t, 2> next_remote_;
  const std::array<std::uint64_t, 2> limits_;
  // Peer streams handed to the user whose slots it still holds. No more are handed out beyond the
  // limits we gave the peer, whatever ngtcp2 gave back by itself (see StreamState::opened_in_ngtcp2).
  std::array<std::uint64_t, 2> held_{};
  std::array<std::uint64_t, 2> stream_credit_due_{};
  std::uint64_t connection_credit_due_ = 0;
  std::vector<std::int64_t> releases_due_;
  BlockPool blocks_;
};

}  // namespace nq::transport
