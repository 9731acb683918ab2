/*
 * Checks and trims UTF-8 text and turns numeric address text into a UDP endpoint, keeping no state
 * between calls. Validation and trimming walk the text through one decoder, which reports a
 * malformed sequence as length 0. Address parsing splits off the port after the closing bracket or
 * at the last colon, then gives the host to inet_pton, so no name is ever looked up.
 */
#include "ffi/text_args.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace nq {

namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when it is malformed.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; checking here keeps the loop below
  // inside the view.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return length;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits at most, so the value always fits in unsigned; leading zeros such as 00080 pass.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; 65536 parses and is
  // refused by range.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t cp;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = decode_utf8(text, pos, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// The result is a view into the caller's buffer and is empty when the text is all white space.
std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    const std::size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The sequence must finish exactly at `end`: for a space followed by a stray 0x80, the space
    // decodes with length 1 but two bytes remain, so nothing is cut.
    const std::size_t n = decode_utf8(text, start, cp);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // In "[::1]:4433" the bracket closes at index 4, so the host is the three characters from
    // index 1 and the port starts at index 6.
    std::string_view host = text.substr(1, close - 1);
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      const std::string_view scope_text = host.substr(percent + 1);
      auto [end, ec] = std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope);
      if (scope_text.empty() || ec != std::errc{} || end != scope_text.data() + scope_text.size())
        return std::nullopt;
      // The scope is cut off because inet_pton takes the bare address; it travels separately in
      // address_v6.
      host = host.substr(0, percent);
    }
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes, scope), *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  // A second colon means IPv6 without brackets, where the address and the port could not be told
  // apart.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), *port);
}

}  // namespace nq
