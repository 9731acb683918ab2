/*
 * Creates a P-256 key, wraps its public half in a certificate signed by that same key, and writes
 * both as PEM. The GnuTLS objects are held by owning handles, so the exception raised by any
 * failing step releases what was built so far. The certificate's fields have to be set before it
 * is signed, since the signature covers them.
 */
#include "self_signed.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nq::bench {
namespace {

namespace fs = std::filesystem;

// Takes the deinit function as a template argument, so the handles below store no function pointer
// of their own.
template <auto Deleter>
struct GnutlsDelete {
  template <class T>
  void operator()(T* p) const noexcept {
    Deleter(p);
  }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, GnutlsDelete<gnutls_x509_privkey_deinit>>;
using CrtHandle = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, GnutlsDelete<gnutls_x509_crt_deinit>>;

void check_gnutls(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Consumes the datum: the export calls allocate its buffer with GnuTLS's allocator, so it is
// released here and must not be used afterwards.
void write_datum(const fs::path& path, gnutls_datum_t datum) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
}

}  // namespace

void write_key_and_certificate(const fs::path& key_path, const fs::path& cert_path) {
  gnutls_x509_privkey_t raw_key = nullptr;
  check_gnutls(gnutls_x509_privkey_init(&raw_key), "key init");
  KeyHandle key(raw_key);
  // GnuTLS takes a curve through the bits argument, which is what the macro encodes.
  check_gnutls(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
               "key generate");
  gnutls_x509_crt_t raw_crt = nullptr;
  check_gnutls(gnutls_x509_crt_init(&raw_crt), "certificate init");
  CrtHandle crt(raw_crt);
  const unsigned char serial = 1;
  const time_t now = ::time(nullptr);
  check_gnutls(gnutls_x509_crt_set_version(crt.get(), 3), "version");
  check_gnutls(gnutls_x509_crt_set_serial(crt.get(), &serial, 1), "serial");
  // Starts an hour in the past, so a peer whose clock runs slightly behind does not see a
  // certificate from the future.
  check_gnutls(gnutls_x509_crt_set_activation_time(crt.get(), now - 3600), "activation");
  check_gnutls(gnutls_x509_crt_set_expiration_time(crt.get(), now + 86400), "expiration");
  check_gnutls(gnutls_x509_crt_set_dn(crt.get(), "CN=localhost", nullptr), "name");
  check_gnutls(gnutls_x509_crt_set_key(crt.get(), key.get()), "set key");
  // The certificate is passed as its own issuer, which is what makes it self-signed.
  check_gnutls(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t out{};
  check_gnutls(gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &out), "key export");
  write_datum(key_path, out);
  check_gnutls(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &out), "certificate export");
  write_datum(cert_path, out);
}

}  // namespace nq::bench
