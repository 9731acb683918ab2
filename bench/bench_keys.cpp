/*
 * Draws two random 32-byte seeds and derives the identities, trust policies and TLS configurations
 * from them anew on each call, so processes that hold the same Keys agree on both identities
 * without exchanging anything more.
 */
#include "bench_keys.hpp"

#include <sys/random.h>

namespace nq::bench {
namespace {

void fill_random(std::array<std::uint8_t, 32>& bytes) {
  // A short read counts as a failure too, so no seed is left partly unfilled.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("getrandom failed");
}

}  // namespace

Keys Keys::generate() {
  Keys keys;
  fill_random(keys.server_seed);
  fill_random(keys.client_seed);
  return keys;
}

std::shared_ptr<const RpkIdentity> Keys::server() const { return take(RpkIdentity::from_seed(server_seed)); }
std::shared_ptr<const RpkIdentity> Keys::client() const { return take(RpkIdentity::from_seed(client_seed)); }
TrustPolicy Keys::server_policy() const { return TrustPolicy::pinned(client()->peer_id()); }
TrustPolicy Keys::client_policy() const { return TrustPolicy::pinned(server()->peer_id()); }

std::shared_ptr<const ServerConfig> server_config(const Keys& keys) {
  return take(QuicConfig{}.build_server_config(keys.server(), keys.server_policy()));
}

std::shared_ptr<const ClientConfig> client_config(const Keys& keys) {
  return take(QuicConfig{}.build_client_config(keys.client(), keys.client_policy()));
}

}  // namespace nq::bench
