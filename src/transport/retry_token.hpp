// Address validation with Retry: the tokens an endpoint hands out in its Retry packets and checks
// when the client comes back. A token is sealed with the endpoint's own secret and binds the
// client's address and port, the ID the Retry gave the client and the client's first destination
// ID; it proves the address for limits::retry_token_lifetime_ms. Part of the thin layer over ngtcp2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/connection_id.hpp"
#include "transport/socket_address.hpp"

namespace nq::transport {

class RetryTokens {
 public:
  static constexpr std::size_t kMaxTokenLength = 128;
  using Token = std::array<std::uint8_t, kMaxTokenLength>;

  RetryTokens();  // a fresh random secret
  RetryTokens(const RetryTokens&) = delete;
  RetryTokens& operator=(const RetryTokens&) = delete;

  // Whether a client's token claims to come from a Retry (other tokens prove nothing here).
  static bool is_retry_token(std::span<const std::uint8_t> token) noexcept;

  // The token for a Retry that gives the client `retry_scid` in answer to its Initial to
  // `original_dcid`; 0 when none could be made. `now`: the monotonic clock in nanoseconds.
  std::size_t seal(Token& out, std::uint32_t version, const SocketAddress& client, const ConnectionId& retry_scid,
                   const ConnectionId& original_dcid, std::uint64_t now) const;

  // The client's first destination ID when `token` is one of ours, still fresh, made for this
  // address and port for the ID the Initial is sent to (`dcid`); absent otherwise.
  std::optional<ConnectionId> verify(std::span<const std::uint8_t> token, std::uint32_t version,
                                     const SocketAddress& client, const ConnectionId& dcid, std::uint64_t now) const;

 private:
  std::array<std::uint8_t, 32> secret_;
};

}  // namespace nq::transport
