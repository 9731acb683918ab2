/*
 * Hashes a file in pieces of 1 MiB, so its size does not matter to memory use, and gives an empty
 * string on a read error instead of the digest of a part.
 */
#include "file_digest.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "fd.hpp"

namespace nq::bench {

std::string file_digest(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  gnutls_hash_hd_t hash = nullptr;
  if (gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) < 0) return {};
  std::vector<unsigned char> buffer(1 << 20);
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // An interrupted read is repeated; 0 bytes mean the end.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    gnutls_hash(hash, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 32> digest{};
  // This also frees the handle, so it comes before the failure check.
  gnutls_hash_deinit(hash, digest.data());
  if (failed) return {};
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    // High half first: 0xa7 becomes "a7".
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

}  // namespace nq::bench
