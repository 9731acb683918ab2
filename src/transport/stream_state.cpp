#include "transport/stream_state.hpp"

#include <algorithm>
#include <cstring>

namespace nq::transport {

void SendBuffer::push(SharedBytes data, std::size_t offset, std::size_t length) {
  if (length == 0) return;
  const std::uint8_t* base = data->data() + offset;
  chunks_.push_back(Chunk{std::move(data), base, length});
  written_ += length;
}

std::size_t SendBuffer::unsent(std::span<DataPiece> out) const noexcept {
  std::size_t count = 0;
  std::size_t skip = unsent_skip_;
  for (std::size_t i = unsent_chunk_; i < chunks_.size() && count < out.size(); ++i) {
    out[count++] = DataPiece{chunks_[i].base + skip, chunks_[i].length - skip};
    skip = 0;
  }
  return count;
}

void SendBuffer::mark_sent(std::size_t bytes) noexcept {
  sent_ += bytes;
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
  while (!chunks_.empty() && front_offset_ + chunks_.front().length <= acked_ && unsent_chunk_ > 0) {
    front_offset_ += chunks_.front().length;
    chunks_.pop_front();
    --unsent_chunk_;
  }
}

void SendBuffer::clear() noexcept {
  chunks_.clear();
  front_offset_ = written_;
  unsent_chunk_ = 0;
  unsent_skip_ = 0;
  sent_ = written_;
}

std::unique_ptr<BlockPool::Block> BlockPool::take() {
  if (idle_.empty()) return std::make_unique_for_overwrite<Block>();
  auto block = std::move(idle_.back());
  idle_.pop_back();
  return block;
}

void BlockPool::give(std::unique_ptr<Block> block) {
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(block));
}

void ReceiveBuffer::append(std::span<const std::uint8_t> data, BlockPool& pool) {
  while (!data.empty()) {
    if (blocks_.empty() || tail_ == BlockPool::kBlockSize) {
      blocks_.push_back(pool.take());
      tail_ = 0;
    }
    const std::size_t n = std::min(data.size(), BlockPool::kBlockSize - tail_);
    std::memcpy(blocks_.back()->data() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t ReceiveBuffer::read(std::span<std::uint8_t> out, BlockPool& pool) {
  std::size_t done = 0;
  while (done < out.size() && size_ > 0) {
    const std::size_t end = blocks_.size() == 1 ? tail_ : BlockPool::kBlockSize;
    const std::size_t n = std::min(out.size() - done, end - head_);
    std::memcpy(out.data() + done, blocks_.front()->data() + head_, n);
    head_ += n;
    done += n;
    size_ -= n;
    if (head_ == end) {
      pool.give(std::move(blocks_.front()));
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
    }
  }
  return done;
}

void ReceiveBuffer::clear(BlockPool& pool) {
  for (auto& block : blocks_) pool.give(std::move(block));
  blocks_.clear();
  head_ = tail_ = size_ = 0;
}

StreamState::StreamState(std::int64_t id, bool local, bool bidi) : id(id), local(local), bidi(bidi) {}

}  // namespace nq::transport
