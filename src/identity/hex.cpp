/*
 * Appends two digits per byte after whatever the string already holds: 0x2a adds "2a".
 */
#include "identity/hex.hpp"

namespace nq {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

}  // namespace nq
