// Payload buffers of data events the host has taken, kept for the next events. The host's thread
// gives each back once it has copied the payload out; a stream reader reads its next event into
// one. A bulk stream so cycles through a few buffers whose pages stay mapped: a fresh 64 KiB
// allocation per event was often served from pages the allocator had just handed back to the
// system, and faulting them in again cost more than the copy into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "config/limits.hpp"

namespace nq {

using Payload = std::vector<std::uint8_t>;

class SparePayloads {
 public:
  // At most this many are kept, each of at least kSmallest bytes of capacity: 256 KiB of 64 KiB
  // buffers at most. Smaller ones cost the allocator little and are left to it.
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kSmallest = limits::stream_read_chunk / 4;

  SparePayloads() { spares_.reserve(kKept); }
  SparePayloads(const SparePayloads&) = delete;
  SparePayloads& operator=(const SparePayloads&) = delete;

  // An empty buffer, with the capacity of one given back if any is kept.
  Payload take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    Payload payload = std::move(spares_.back());
    spares_.pop_back();
    return payload;
  }

  // Keeps `payload`'s buffer when it is large enough and there is room; frees it otherwise.
  void give(Payload&& payload) {
    if (payload.capacity() < kSmallest) return;
    payload.clear();
    std::lock_guard lock(mutex_);
    if (spares_.size() < kKept) spares_.push_back(std::move(payload));
  }

 private:
  std::mutex mutex_;  // a leaf: nothing else is taken under it
  std::vector<Payload> spares_;
};

}  // namespace nq
