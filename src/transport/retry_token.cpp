/*
 * Seals and checks Retry tokens through ngtcp2's crypto helpers, keyed by a secret drawn once per
 * object. The values given to seal must come back to verify: same version, same client address,
 * and as `dcid` the ID that was sealed as `retry_scid`. Only then does verify recover the original
 * destination ID.
 */
#include "transport/retry_token.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "config/limits.hpp"
#include "transport/quic_packet.hpp"

namespace nq::transport {
namespace {

// seal passes ngtcp2 a bare pointer with no size, so a Token must hold the longest token it can
// write.
static_assert(RetryTokens::kMaxTokenLength >= NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);

constexpr std::uint64_t kLifetime = limits::retry_token_lifetime_ms * NGTCP2_MILLISECONDS;

ngtcp2_cid cid_of(const ConnectionId& id) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, id.data(), id.size());
  return cid;
}

}  // namespace

RetryTokens::RetryTokens() { random_bytes(secret_); }

// Looks at the first byte only, so true is a claim and not a proof; verify does the cryptographic
// check.
bool RetryTokens::is_retry_token(std::span<const std::uint8_t> token) noexcept {
  return !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::size_t RetryTokens::seal(Token& out, std::uint32_t version, const SocketAddress& client,
                              const ConnectionId& retry_scid, const ConnectionId& original_dcid,
                              std::uint64_t now) const {
  const ngtcp2_cid scid = cid_of(retry_scid);
  const ngtcp2_cid odcid = cid_of(original_dcid);
  const ngtcp2_ssize n = ngtcp2_crypto_generate_retry_token(out.data(), secret_.data(), secret_.size(), version,
                                                            client.data(), client.length, &scid, &odcid, now);
  // A negative result is an ngtcp2 error code and becomes 0, so it can't turn into a huge length.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<ConnectionId> RetryTokens::verify(std::span<const std::uint8_t> token, std::uint32_t version,
                                                const SocketAddress& client, const ConnectionId& dcid,
                                                std::uint64_t now) const {
  if (!is_retry_token(token)) return std::nullopt;
  const ngtcp2_cid to = cid_of(dcid);
  ngtcp2_cid odcid{};
  if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), secret_.data(), secret_.size(), version,
                                       client.data(), client.length, &to, kLifetime, now) != 0)
    return std::nullopt;
  return ConnectionId(std::span(odcid.data, odcid.datalen));
}

}  // namespace nq::transport
