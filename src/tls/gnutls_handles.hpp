// Owning handles for the GnuTLS objects the TLS layer creates.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <type_traits>

namespace nq::tls {

struct SessionDeleter {
  void operator()(gnutls_session_t s) const noexcept { gnutls_deinit(s); }
};
struct CertificateCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const noexcept { gnutls_certificate_free_credentials(c); }
};
struct PriorityDeleter {
  void operator()(gnutls_priority_t p) const noexcept { gnutls_priority_deinit(p); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t k) const noexcept { gnutls_privkey_deinit(k); }
};

// gnutls_session_t and friends are pointers to incomplete structs, so unique_ptr can own them directly.
using SessionHandle = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;
using CertificateCredentialsHandle =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CertificateCredentialsDeleter>;
using PriorityHandle = std::unique_ptr<std::remove_pointer_t<gnutls_priority_t>, PriorityDeleter>;
using PrivkeyHandle = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;

}  // namespace nq::tls
