// A throwaway self-signed X.509 certificate: ngtcp2's example server insists on one, and its
// example client does not check it.
#pragma once

#include <filesystem>

namespace nq::bench {

// Writes a new ECDSA P-256 key and a certificate for it (CN=localhost, valid for a day), in PEM.
void write_key_and_certificate(const std::filesystem::path& key_path, const std::filesystem::path& cert_path);

}  // namespace nq::bench
