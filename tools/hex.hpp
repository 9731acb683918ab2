// Hexadecimal text of byte strings, and the PeerId's text form (64 hexadecimal digits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvane_quic.h"

namespace nqtool {

using PeerId = std::array<std::uint8_t, NORVANE_QUIC_PEER_ID_LEN>;

std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes exactly out.size() bytes of hexadecimal text (either case); false when it is not that.
bool from_hex(std::string_view text, std::span<std::uint8_t> out);

// Parses a PeerId given on the command line; throws a usage error naming `text` when malformed.
PeerId parse_peer_id(std::string_view text);

}  // namespace nqtool
