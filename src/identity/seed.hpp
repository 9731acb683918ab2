// A 32-byte Ed25519 seed (the RFC 8032 private key). Every Seed wipes its bytes when destroyed,
// so holding secrets in Seed objects only is what keeps copies from lingering in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nq {

class Seed {
 public:
  static constexpr std::size_t kSize = 32;

  Seed() noexcept = default;  // all zero until filled
  explicit Seed(std::span<const std::uint8_t, kSize> bytes) noexcept;
  // Not copyable: each copy of a secret is made on purpose, from bytes().
  Seed(const Seed&) = delete;
  Seed& operator=(const Seed&) = delete;
  ~Seed();

  // Fills the seed from the operating system's random source; false when the source fails.
  [[nodiscard]] bool fill_from_os_random() noexcept;

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace nq
