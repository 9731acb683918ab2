// norvane_quic_endpoint_open / _close / _set_peer_allowed.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ffi/accept_loop.hpp"
#include "ffi/endpoint_entry.hpp"
#include "ffi/endpoint_lifecycle.hpp"
#include "ffi/fault_barrier.hpp"
#include "ffi/runtime_handle.hpp"
#include "ffi/text_args.hpp"
#include "identity/rpk_identity.hpp"
#include "norvane_quic.h"

namespace {

constexpr std::string_view kDefaultBindAddress = "0.0.0.0:0";
constexpr std::size_t kMaxAlpnBytes = 255;

}  // namespace

extern "C" NORVANE_QUIC_API int32_t norvane_quic_endpoint_open(NorvaneQuicRuntime* runtime, const char* bind_addr,
                                                               const uint8_t* seed, bool accept_inbound,
                                                               uint32_t trust_mode, const uint8_t* allowed_peers,
                                                               int32_t allowed_peer_count, uint64_t* out_endpoint_id,
                                                               uint16_t* out_port, const char* alpn) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    nq::RuntimeInner& inner = guard->inner();
    if (allowed_peer_count < 0 || seed == nullptr || out_endpoint_id == nullptr ||
        (allowed_peer_count > 0 && allowed_peers == nullptr))
      return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    *out_endpoint_id = 0;
    if (out_port != nullptr) *out_port = 0;

    std::string_view address_text = kDefaultBindAddress;
    if (bind_addr != nullptr) {
      const std::string_view raw(bind_addr);
      if (!nq::is_valid_utf8(raw)) {
        nq::set_error(inner, "invalid UTF-8 bind address");
        return NORVANE_QUIC_ERR_INVALID_VALUE;
      }
      const auto trimmed = nq::trim_white_space(raw);
      if (!trimmed.empty()) address_text = trimmed;
    }
    const auto address = nq::parse_socket_address(address_text);
    if (!address) {
      nq::set_error(inner, "invalid bind address '" + std::string(address_text) + "': " +
                               std::string(nq::kInvalidSocketAddress));
      return NORVANE_QUIC_ERR_INVALID_VALUE;
    }

    nq::QuicConfig config;
    if (alpn != nullptr) {
      const std::string_view raw(alpn);
      if (!nq::is_valid_utf8(raw)) {
        nq::set_error(inner, "invalid UTF-8 ALPN");
        return NORVANE_QUIC_ERR_INVALID_VALUE;
      }
      const auto trimmed = nq::trim_white_space(raw);
      if (trimmed.size() > kMaxAlpnBytes) {
        nq::set_error(inner, "ALPN exceeds maximum length of 255 UTF-8 bytes");
        return NORVANE_QUIC_ERR_INVALID_VALUE;
      }
      if (!trimmed.empty()) config.alpn = std::string(trimmed);
    }

    auto identity = nq::RpkIdentity::from_seed(std::span<const std::uint8_t, 32>(seed, 32));
    if (!identity) {
      nq::set_error(inner, identity.error().display());
      return NORVANE_QUIC_ERR_INVALID_VALUE;
    }

    std::optional<nq::TrustPolicy> policy;
    if (trust_mode == NORVANE_QUIC_TRUST_ALLOW_LIST) {
      std::vector<nq::PeerId> peers;
      peers.reserve(static_cast<std::size_t>(allowed_peer_count));
      for (int32_t i = 0; i < allowed_peer_count; ++i)
        peers.emplace_back(std::span<const std::uint8_t, nq::PeerId::kSize>(
            allowed_peers + static_cast<std::size_t>(i) * nq::PeerId::kSize, nq::PeerId::kSize));
      policy = nq::TrustPolicy::allow_list(peers);
    } else if (trust_mode == NORVANE_QUIC_TRUST_ANY_ED25519) {
      policy = nq::TrustPolicy::allow_any_rpk();
    } else {
      nq::set_error(inner, "unknown trust_mode " + std::to_string(trust_mode));
      return NORVANE_QUIC_ERR_INVALID_VALUE;
    }

    std::optional<nq::Result<nq::transport::QuicEndpoint>> bound;
    {
      auto slot = inner.runtime.lock();
      if (slot.damaged() || !*slot) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
      asio::io_context& context = (*slot)->context();
      bound.emplace(accept_inbound ? nq::transport::QuicEndpoint::bind_dual(context, *address, *identity, *policy,
                                                                            *policy, config)
                                   : nq::transport::QuicEndpoint::bind_client(context, *address, *identity,
                                                                              *policy, config));
    }
    if (!*bound) {
      nq::set_error(inner, bound->error().display());
      return NORVANE_QUIC_ERR_BIND;
    }
    nq::transport::QuicEndpoint endpoint = std::move(*bound).value();
    auto local = endpoint.local_addr();
    if (!local) {
      endpoint.close(0, "local_addr failed");
      nq::set_error(inner, local.error().display());
      return NORVANE_QUIC_ERR_LOCAL_ADDR;
    }

    const std::uint64_t id = inner.allocate_id();
    auto entry = std::make_shared<nq::EndpointEntry>(std::move(endpoint), *policy, id);
    auto shutdown_watch = entry->shutdown_signal.subscribe();
    nq::registry_insert(inner.endpoints, id, entry);
    // Every endpoint gets the loop: an outbound-only one has nothing to accept, but its end is
    // reported there too when its transport fails.
    auto on_failure = [inner = guard->inner_ptr(), entry] { nq::report_endpoint_failure(*inner, entry); };
    nq::spawn_on_runtime(inner, entry->endpoint.executor(),
                         nq::run_accept_loop(std::move(shutdown_watch), entry, guard->inner_ptr()),
                         std::move(on_failure));

    *out_endpoint_id = id;
    if (out_port != nullptr) *out_port = local->port();
    return NORVANE_QUIC_OK;
  });
}

extern "C" NORVANE_QUIC_API void norvane_quic_endpoint_close(NorvaneQuicRuntime* runtime, uint64_t endpoint_id) {
  nq::silent_barrier([&] {
    auto guard = nq::enter_runtime(runtime);
    if (!guard || endpoint_id == 0) return;
    auto entry = nq::registry_find(guard->inner().endpoints, endpoint_id);
    if (!entry) return;
    nq::close_endpoint_entry(guard->inner(), entry);
  });
}

extern "C" NORVANE_QUIC_API int32_t norvane_quic_endpoint_set_peer_allowed(NorvaneQuicRuntime* runtime,
                                                                           uint64_t endpoint_id,
                                                                           const uint8_t* peer_id, int32_t allowed) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (peer_id == nullptr || endpoint_id == 0) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    auto entry = nq::registry_find(guard->inner().endpoints, endpoint_id);
    if (!entry) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    const nq::PeerId peer(std::span<const std::uint8_t, nq::PeerId::kSize>(peer_id, nq::PeerId::kSize));
    const bool changed = allowed != 0 ? entry->trust_policy.allow_peer(peer) : entry->trust_policy.revoke_peer(peer);
    if (!changed) {
      nq::set_error(guard->inner(), "endpoint trust policy is not an allowlist");
      return NORVANE_QUIC_ERR_INVALID_VALUE;
    }
    return NORVANE_QUIC_OK;
  });
}
