/*
 * Holds the secret bytes, fills them from the kernel and wipes them on destruction.
 */
#include "identity/seed.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nq {

Seed::Seed(std::span<const std::uint8_t, kSize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// A plain memset just before destruction could be optimized away.
Seed::~Seed() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool Seed::fill_from_os_random() noexcept {
  std::size_t filled = 0;
  while (filled < bytes_.size()) {
    const ssize_t n = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds may have written part of the seed.
      explicit_bzero(bytes_.data(), bytes_.size());
      return false;
    }
    // getrandom may return fewer bytes than asked, so the next round continues after them.
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace nq
