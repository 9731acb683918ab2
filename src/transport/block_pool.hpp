// The chunks a connection's streams buffer received bytes in, recycled within the connection so
// that receiving allocates nothing once warm. Chunks come in power-of-two sizes from kMinChunk to
// kBlockSize. Guarded by the connection's mutex.
//
// A chunk given back is kept, so what the pool holds idle never exceeds what the streams held at
// once, which the receive windows bound: a reader that lags a window behind reuses the same
// chunks instead of freeing megabytes and faulting fresh pages in for the next window. trim()
// lets the excess go once the connection is quiet, so a burst leaves no memory behind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nq::transport {

class BlockPool {
 public:
  static constexpr std::size_t kMinChunk = 256;
  static constexpr std::size_t kBlockSize = 65536;
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };

  // A chunk for `wanted` more bytes of a stream that buffers `buffered` already: sized to both,
  // so a stream holding a few bytes holds a small chunk and one receiving in bulk full blocks.
  Chunk take(std::size_t wanted, std::size_t buffered);
  void give(Chunk chunk);
  // Lets idle chunks go, the largest first, until at most `kept` bytes of them are left.
  void trim(std::size_t kept) noexcept;
  std::size_t idle_bytes() const noexcept { return idle_bytes_; }

 private:
  static constexpr std::size_t kClasses = 9;  // 256 B ... 64 KiB
  static std::size_t class_of(std::size_t capacity) noexcept;
  std::array<std::vector<std::unique_ptr<std::uint8_t[]>>, kClasses> idle_;
  std::size_t idle_bytes_ = 0;
};

}  // namespace nq::transport
