// Checks and conversions of the texts a host passes: UTF-8, white-space trimming, socket addresses.
#pragma once

#include <asio/ip/udp.hpp>
#include <optional>
#include <string_view>

namespace nq {

bool is_valid_utf8(std::string_view text) noexcept;

// Removes leading and trailing Unicode White_Space; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// The parser's description of a text that is not a socket address.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

// A numeric socket address: "192.0.2.1:4433" or "[2001:db8::1]:4433" (optionally "%scope" with a
// numeric scope). No name resolution.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace nq
