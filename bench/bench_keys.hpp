// The two identities every workload uses (a server and its client, each pinning the other), made
// once by the parent and handed to every child as seeds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "config/client_config.hpp"
#include "config/quic_config.hpp"
#include "config/server_config.hpp"
#include "error/error.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"

namespace nq::bench {

struct Keys {
  std::array<std::uint8_t, 32> server_seed{};
  std::array<std::uint8_t, 32> client_seed{};

  static Keys generate();

  std::shared_ptr<const RpkIdentity> server() const;
  std::shared_ptr<const RpkIdentity> client() const;
  // What the server admits: the client's key only; and the other way round.
  TrustPolicy server_policy() const;
  TrustPolicy client_policy() const;
};

template <class T>
T take(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().display());
  return std::move(result).value();
}

// TLS configurations with the library's defaults, as the TCP reference uses them.
std::shared_ptr<const ServerConfig> server_config(const Keys& keys);
std::shared_ptr<const ClientConfig> client_config(const Keys& keys);

}  // namespace nq::bench
