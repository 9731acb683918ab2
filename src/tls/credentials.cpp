/*
 * Builds a GnuTLS certificate credential whose private key is a pair of callbacks instead of key
 * bytes. from_resolver feeds create, which imports the callbacks, wraps the public key and joins
 * the two in the credentials. When a handshake needs a signature, GnuTLS asks key_info what the
 * key can do and calls sign_data, which forwards to the signer through a raw pointer. That pointer
 * stays valid only while signer_ does.
 */
#include "tls/credentials.hpp"

#include <gnutls/abstract.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/signing_key.hpp"
#include "identity/static_rpk_resolver.hpp"

namespace nq::tls {
namespace {

NorvaneQuicError gnutls_failure(const char* what, int rc) {
  return NorvaneQuicError::tls_config(std::string(what) + ": " + gnutls_strerror(rc));
}

// Pure EdDSA: GnuTLS hands over the whole message (the TLS 1.3 CertificateVerify content).
int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned int, const gnutls_datum_t* data,
              gnutls_datum_t* signature) noexcept {
  if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  // An exception must not unwind into GnuTLS's C frames, so a throwing signer becomes an error
  // code.
  try {
    const auto* signer = static_cast<const Ed25519Signer*>(userdata);
    const std::vector<std::uint8_t> sig = signer->sign({data->data, data->size});
    // GnuTLS frees the signature with its own allocator, so the vector's bytes are copied into
    // gnutls_malloc memory.
    auto* out = static_cast<unsigned char*>(gnutls_malloc(sig.size()));
    if (out == nullptr) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(out, sig.data(), sig.size());
    signature->data = out;
    signature->size = static_cast<unsigned int>(sig.size());
    return 0;
  } catch (...) {
    return GNUTLS_E_PK_SIGN_FAILED;
  }
}

// Each call carries one question as a flag. The HAVE_SIGN_ALGO question packs the algorithm into
// the same word, so it is unpacked and answered with 1 or 0; the others return the value itself,
// and an unknown question returns a negative error.
int key_info(gnutls_privkey_t, unsigned int flags, void*) noexcept {
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  return GNUTLS_E_UNIMPLEMENTED_FEATURE;
}

}  // namespace

Result<std::shared_ptr<const Credentials>> Credentials::from_resolver(const StaticRpkResolver& resolver) {
  auto signer = resolver.signer();
  if (!signer) return NorvaneQuicError::tls_config("the local key cannot sign with ed25519");
  return create(resolver.spki_der(), std::move(signer));
}

Result<std::shared_ptr<const Credentials>> Credentials::create(std::span<const std::uint8_t> spki_der,
                                                               std::shared_ptr<const Ed25519Signer> signer) {
  if (!signer) return NorvaneQuicError::tls_config("no signer for the local key");
  auto self = std::make_shared<Credentials>(Private{});
  // Stored before the import below, which takes its raw pointer from signer_.
  self->signer_ = std::move(signer);

  gnutls_certificate_credentials_t raw_credentials = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&raw_credentials);
  if (rc < 0) return gnutls_failure("allocating certificate credentials", rc);
  self->credentials_.reset(raw_credentials);

  gnutls_privkey_t raw_key = nullptr;
  rc = gnutls_privkey_init(&raw_key);
  if (rc < 0) return gnutls_failure("allocating the private key", rc);
  // From here on an early return frees the key through this handle, and the credentials through
  // self.
  PrivkeyHandle key(raw_key);
  // The signer is owned by this object, which outlives the credentials and so the key.
  rc = gnutls_privkey_import_ext4(key.get(), const_cast<Ed25519Signer*>(self->signer_.get()), sign_data, nullptr,
                                  nullptr, nullptr, key_info, 0);
  if (rc < 0) return gnutls_failure("importing the Ed25519 signing key", rc);

  gnutls_pcert_st pcert{};
  gnutls_datum_t der{const_cast<unsigned char*>(spki_der.data()), static_cast<unsigned int>(spki_der.size())};
  rc = gnutls_pcert_import_rawpk_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0, 0);
  if (rc < 0) return gnutls_failure("importing the raw public key", rc);

  // On success the credentials own both the pcert contents and the key.
  rc = gnutls_certificate_set_key(self->credentials_.get(), nullptr, 0, &pcert, 1, key.get());
  // A failed call leaves ownership here. The key has its handle, but pcert is a plain struct and
  // must be released by hand.
  if (rc < 0) {
    gnutls_pcert_deinit(&pcert);
    return gnutls_failure("installing the raw-public-key credential", rc);
  }
  // Gives the key up without freeing it; otherwise the handle would free it a second time.
  key.release();
  return std::shared_ptr<const Credentials>(std::move(self));
}

}  // namespace nq::tls
