// PeerId::from_spki_der on any bytes: only a 44-byte Ed25519 SPKI is taken, and its PeerId is the
// SHA-256 of exactly those bytes.
#include <nettle/sha2.h>

#include <algorithm>

#include "fuzz_support.hpp"
#include "identity/ed25519_spki.hpp"
#include "identity/peer_id.hpp"

// Decides from size and header whether the input is well formed, then holds the parser to that in
// both directions. A refusal must also carry the expected error prefix; an accepted id must match
// nettle's digest of the whole input and print as 64 lowercase hex digits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> der(data, size);
  const auto id = nq::PeerId::from_spki_der(der);
  // The size is tested first, so std::equal cannot read past a short input.
  const bool well_formed = size == nq::kEd25519SpkiSize &&
                           std::equal(nq::kEd25519SpkiHeader.begin(), nq::kEd25519SpkiHeader.end(), data);
  if (!id) {
    NQF_REQUIRE(!well_formed, "a well-formed SPKI was refused");
    NQF_REQUIRE(nqfuzz::starts_with(id.error().display(), "invalid RFC 8410 Ed25519 SPKI DER: "),
                id.error().display());
    return 0;
  }
  NQF_REQUIRE(well_formed, "a malformed SPKI was taken");
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, size, data);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  NQF_REQUIRE(std::equal(id->bytes().begin(), id->bytes().end(), digest), "PeerId is not the digest");
  const std::string hex = id->to_hex();
  NQF_REQUIRE(hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos, hex);
  return 0;
}
