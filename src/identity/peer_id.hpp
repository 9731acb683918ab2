// PeerId: how a peer is named, the SHA-256 digest of its 44-byte Ed25519 SubjectPublicKeyInfo DER.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "error/error.hpp"

namespace nq {

class PeerId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit PeerId(std::span<const std::uint8_t, kSize> bytes) noexcept;

  // Checks that `der` is an RFC 8410 Ed25519 SubjectPublicKeyInfo (length and header only; the key
  // bytes are not checked as a curve point) and hashes all 44 bytes. Error: InvalidSpki.
  static Result<PeerId> from_spki_der(std::span<const std::uint8_t> der);

  const Bytes& bytes() const noexcept { return bytes_; }
  // 64 lower-case hex digits.
  std::string to_hex() const;
  // "PeerId(" + the first 16 hex digits + ")".
  std::string diagnostic() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  Bytes bytes_;
};

}  // namespace nq

// The bytes are a SHA-256 digest, already uniform: the first 8 of them make a good hash. The sets
// hashed are filled by the host, so an adversary choosing keys gains nothing.
template <>
struct std::hash<nq::PeerId> {
  std::size_t operator()(const nq::PeerId& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return h;
  }
};
