/*
 * Holds a stream's bytes in both directions as queues of chunks. On the sending side push adds
 * shared data, unsent lists what is still to go, mark_sent moves the send position and acknowledge
 * frees chunks from the front. On the receiving side append copies bytes into pooled blocks, and
 * the reads drain them and hand emptied blocks back to the pool.
 */
#include "transport/stream_state.hpp"

#include <algorithm>
#include <cstring>

namespace nq::transport {

void SendBuffer::push(SharedBytes data, std::size_t offset, std::size_t length) {
  if (length == 0) return;
  // Must be computed before `data` is moved into the chunk, which leaves the pointer null.
  const std::uint8_t* base = data->data() + offset;
  chunks_.push_back(Chunk{std::move(data), base, length});
  written_ += length;
}

std::size_t SendBuffer::unsent(std::span<DataPiece> out) const noexcept {
  std::size_t count = 0;
  std::size_t skip = unsent_skip_;
  for (std::size_t i = unsent_chunk_; i < chunks_.size() && count < out.size(); ++i) {
    out[count++] = DataPiece{chunks_[i].base + skip, chunks_[i].length - skip};
    // Only the first unsent chunk can be partly sent; those after it are offered whole.
    skip = 0;
  }
  return count;
}

void SendBuffer::mark_sent(std::size_t bytes) noexcept {
  sent_ += bytes;
  // With chunks of 100 and 50 bytes, marking 120 uses up the first and leaves unsent_chunk_ 1 and
  // unsent_skip_ 20. Sent chunks stay queued until acknowledged.
  while (bytes > 0 && unsent_chunk_ < chunks_.size()) {
    const std::size_t left = chunks_[unsent_chunk_].length - unsent_skip_;
    if (bytes < left) {
      unsent_skip_ += bytes;
      return;
    }
    bytes -= left;
    ++unsent_chunk_;
    unsent_skip_ = 0;
  }
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) noexcept {
  acked_ = std::max(acked_, offset + length);
  // A chunk goes only when it is acknowledged to its end: with chunks of 100 and 50 and acked_
  // 120, the second stays. The unsent_chunk_ test keeps chunks that aren't fully sent and stops
  // the index from dropping below zero.
  while (!chunks_.empty() && front_offset_ + chunks_.front().length <= acked_ && unsent_chunk_ > 0) {
    front_offset_ += chunks_.front().length;
    chunks_.pop_front();
    --unsent_chunk_;
  }
}

void SendBuffer::drop_unsent() noexcept {
  if (unsent_chunk_ < chunks_.size()) {
    if (unsent_skip_ > 0) {
      // A partly sent chunk is cut to its sent part, which must stay readable for retransmission
      // until it is acknowledged.
      chunks_[unsent_chunk_].length = unsent_skip_;
      ++unsent_chunk_;
      unsent_skip_ = 0;
    }
    chunks_.truncate(unsent_chunk_);
  }
  written_ = sent_;
  acknowledge(acked_, 0);  // drops a truncated chunk that is acknowledged already
}

void SendBuffer::clear() noexcept {
  chunks_.clear();
  front_offset_ = written_;
  unsent_chunk_ = 0;
  unsent_skip_ = 0;
  sent_ = written_;
}

void ReceiveBuffer::append(std::span<const std::uint8_t> data, BlockPool& pool) {
  while (!data.empty()) {
    if (chunks_.empty() || tail_ == chunks_.back().capacity) {
      chunks_.push_back(pool.take(data.size(), size_));
      tail_ = 0;
    }
    const std::size_t n = std::min(data.size(), chunks_.back().capacity - tail_);
    std::memcpy(chunks_.back().bytes.get() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

template <class Sink>
std::size_t ReceiveBuffer::consume(std::size_t max, BlockPool& pool, Sink sink) {
  std::size_t done = 0;
  while (done < max && size_ > 0) {
    // append fills a block before adding another, so only the last block ends at tail_; earlier
    // ones are full to capacity.
    const std::size_t end = chunks_.size() == 1 ? tail_ : chunks_.front().capacity;
    const std::size_t n = std::min(max - done, end - head_);
    sink(chunks_.front().bytes.get() + head_, n);
    head_ += n;
    done += n;
    size_ -= n;
    if (head_ == end) {
      pool.give(std::move(chunks_.front()));
      chunks_.pop_front();
      head_ = 0;
      // The next append starts a new block, and its write position must not carry over from the
      // one just given back.
      if (chunks_.empty()) tail_ = 0;
    }
  }
  return done;
}

std::size_t ReceiveBuffer::read(std::span<std::uint8_t> out, BlockPool& pool) {
  std::uint8_t* to = out.data();
  return consume(out.size(), pool, [&](const std::uint8_t* from, std::size_t n) {
    std::memcpy(to, from, n);
    to += n;
  });
}

std::size_t ReceiveBuffer::read_into(std::vector<std::uint8_t>& out, std::size_t max, BlockPool& pool) {
  // Reserving no more than what is buffered keeps a very large `max` from causing a very large
  // allocation.
  out.reserve(out.size() + std::min(max, size_));
  return consume(max, pool, [&](const std::uint8_t* from, std::size_t n) { out.insert(out.end(), from, from + n); });
}

void ReceiveBuffer::clear(BlockPool& pool) {
  chunks_.for_each([&](BlockPool::Chunk& chunk) { pool.give(std::move(chunk)); });
  chunks_.clear();
  head_ = tail_ = size_ = 0;
}

// A stream opened by the peer starts with its slot held; one opened locally has none to give back.
StreamState::StreamState(std::int64_t id, bool local, bool bidi) : id(id), local(local), bidi(bidi), slot_held(!local) {}

}  // namespace nq::transport
