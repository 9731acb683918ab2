// The local raw-public-key credential handed to GnuTLS: the 44-byte SubjectPublicKeyInfo and a
// private key whose signatures are made by the identity's Ed25519Signer, so the seed never leaves
// the identity's own wiped buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "error/error.hpp"
#include "tls/gnutls_handles.hpp"

namespace nq {
class Ed25519Signer;
class StaticRpkResolver;
}  // namespace nq

namespace nq::tls {

class Credentials {
 public:
  // The resolver's one credential.
  static Result<std::shared_ptr<const Credentials>> from_resolver(const StaticRpkResolver& resolver);
  // Any public key paired with any signer; GnuTLS does not check that they belong together.
  static Result<std::shared_ptr<const Credentials>> create(std::span<const std::uint8_t> spki_der,
                                                           std::shared_ptr<const Ed25519Signer> signer);

  struct Private {
    explicit Private() = default;
  };
  explicit Credentials(Private) {}
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Shared by every session of a configuration; GnuTLS only reads it once it is set up.
  gnutls_certificate_credentials_t native() const noexcept { return credentials_.get(); }

 private:
  // Declared before the credentials so that it outlives the private key's sign callback.
  std::shared_ptr<const Ed25519Signer> signer_;
  CertificateCredentialsHandle credentials_;
};

}  // namespace nq::tls
