/*
 * Packs a round's packets back to back in one byte buffer and describes them as batches for
 * sending, while a locked pool recycles the buffers between rounds. A round runs begin_round, then
 * next and add_packet in turn for each packet, then batches. The batches point into the scratch,
 * so they hold only until the next begin_round.
 */
#include "transport/send_scratch.hpp"

#include <algorithm>
#include <stdexcept>

namespace nq::transport {

void SendScratch::begin_round(std::size_t capacity, std::size_t max_packets) {
  if (bytes_.size() < capacity) bytes_.resize(capacity);
  batches_.clear();
  destinations_.clear();
  batches_.reserve(max_packets);
  destinations_.reserve(max_packets);
  used_ = 0;
  packets_ = 0;
  max_packets_ = max_packets;
}

std::span<std::uint8_t> SendScratch::next(std::size_t room) noexcept {
  return std::span(bytes_.data() + used_, std::min(room, bytes_.size() - used_));
}

void SendScratch::add_packet(std::size_t length, const SocketAddress& destination, std::size_t max_segments) {
  // destinations_ has room for exactly this many entries; growing past it could reallocate and
  // leave the earlier batches' destination pointers dangling.
  if (packets_ == max_packets_) throw std::length_error("send round full");
  ++packets_;
  std::uint8_t* const start = bytes_.data() + used_;
  used_ += length;
  if (!batches_.empty()) {
    OutgoingDatagram& last = batches_.back();
    // With segments of 1200, a batch of 2400 bytes takes a 700-byte packet and becomes 3100. As
    // 3100 % 1200 is not 0, the next packet starts a new batch.
    if (*last.destination == destination && length <= last.segment_size &&
        last.data.size() % last.segment_size == 0 && last.data.size() / last.segment_size < max_segments &&
        last.data.size() + length <= kMaxBatchBytes) {
      last.data = std::span(last.data.data(), last.data.size() + length);
      return;
    }
  }
  destinations_.push_back(destination);
  batches_.push_back(OutgoingDatagram{std::span(start, length), length, &destinations_.back()});
}

std::unique_ptr<SendScratch> SendScratchPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto scratch = std::move(idle_.back());
      idle_.pop_back();
      return scratch;
    }
  }
  return std::make_unique<SendScratch>();
}

void SendScratchPool::give(std::unique_ptr<SendScratch> scratch) noexcept {
  if (!scratch) return;
  std::lock_guard lock(mutex_);
  // idle_ keeps room for kMaxIdle from the start, so this push cannot throw.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(scratch));
}

}  // namespace nq::transport
