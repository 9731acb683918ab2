// Lower-case hexadecimal text of bytes, high nibble first, for identifiers and diagnostics.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nq {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  append_hex(out, bytes);
  return out;
}

}  // namespace nq
