/*
 * Converts bytes to lower-case hexadecimal and back, with parse_peer_id turning a failed decoding
 * into a usage error.
 */
#include "hex.hpp"

#include "cli_error.hpp"

namespace nqtool {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xa7 becomes "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

bool from_hex(std::string_view text, std::span<std::uint8_t> out) {
  // This check keeps 2 * i + 1 inside the text and rejects odd lengths. A bad digit further on
  // also gives false, but the bytes before it are already in `out`.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

PeerId parse_peer_id(std::string_view text) {
  PeerId id{};
  if (!from_hex(text, id))
    throw CliError(kExitUsage, "invalid peer id '" + std::string(text) + "': expected 64 hexadecimal digits");
  return id;
}

}  // namespace nqtool
