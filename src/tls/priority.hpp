// The one GnuTLS priority (protocol versions, suites, groups, signature schemes, certificate types)
// every session of this library uses.
#pragma once

#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "tls/gnutls_handles.hpp"

namespace nq::tls {

// TLS 1.3 only; AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305 in that order; groups secp384r1,
// X25519, secp256r1 in that order; ed25519 signatures only; raw public keys in both directions.
// The middlebox compatibility mode is off: QUIC forbids it and a direct TCP peer does not need it.
inline constexpr std::string_view kPriorityString =
    "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+GROUP-SECP384R1:+GROUP-X25519:+GROUP-SECP256R1:+SIGN-EDDSA-ED25519:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

class Priority {
 public:
  static Result<std::shared_ptr<const Priority>> create();

  struct Private {
    explicit Private() = default;
  };
  Priority(Private, PriorityHandle priority) : priority_(std::move(priority)) {}
  Priority(const Priority&) = delete;
  Priority& operator=(const Priority&) = delete;

  gnutls_priority_t native() const noexcept { return priority_.get(); }

 private:
  PriorityHandle priority_;
};

}  // namespace nq::tls
