// QUIC connection IDs as keys of an endpoint's routing table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace nq::transport {

class ConnectionId {
 public:
  static constexpr std::size_t kMaxLength = 20;
  // Length of the IDs this library hands out: long enough to be unguessable.
  static constexpr std::size_t kOwnLength = 16;

  ConnectionId() = default;
  explicit ConnectionId(std::span<const std::uint8_t> bytes) noexcept;

  // A fresh unpredictable ID of kOwnLength bytes.
  static ConnectionId random();

  std::size_t size() const noexcept { return length_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }

  friend bool operator==(const ConnectionId& a, const ConnectionId& b) noexcept {
    return a.length_ == b.length_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.length_) == 0;
  }

 private:
  std::array<std::uint8_t, kMaxLength> bytes_{};
  std::size_t length_ = 0;
};

// Peers choose some of the IDs we route by (a client's first destination ID), so the table's hash
// is keyed with a per-endpoint secret.
class ConnectionIdHash {
 public:
  ConnectionIdHash();
  std::size_t operator()(const ConnectionId& id) const noexcept;

 private:
  std::array<std::uint64_t, 2> key_{};
};

}  // namespace nq::transport
