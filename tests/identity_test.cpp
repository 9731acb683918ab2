// Seeds, key pairs, PeerIds, the TLS signing objects and trust policies.
#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "identity/ed25519_key_pair.hpp"
#include "identity/ed25519_spki.hpp"
#include "identity/peer_id.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/seed.hpp"
#include "identity/signing_key.hpp"
#include "identity/trust_policy.hpp"

// Allocation failure on demand, for the one fault that can unwind through an allow-list edit.
// Every non-aligned form is replaced so that the sanitizers see matching malloc/free pairs; GCC
// cannot tell that these malloc-based replacements pair up, hence the pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Thread-local, so raising the flag makes allocations fail on the raising thread alone; other
// threads keep allocating normally.
thread_local bool fail_allocations = false;

// The replaced forms of operator new below all end up here, so one flag controls them together. A
// size of 0 asks malloc for 1 byte, because malloc(0) may return null, which would be mistaken for
// exhaustion.
void* allocate(std::size_t size) {
  if (fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow form must report failure as null. Since it is noexcept, letting the bad_alloc from
// allocate() escape would end the process instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size is ignored because free() finds it itself; the sized forms are replaced too, so that
// memory from malloc never reaches another deallocator.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace nq {
namespace {

// Reads two digits at a time, so "af82" gives the bytes 175 and 130. The bound `i + 1 <
// hex.size()` drops an unpaired last digit, and text that does not start with a hex digit makes
// std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  // A wrong length fails the test but does not stop it, so the copy below is bounded by the
  // shorter of the two sizes: short input leaves zeros at the end, long input is cut.
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Writes the high nibble first and in lower case, the same form as the expected strings in the
// tables, so results can be compared as plain text.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    static constexpr char d[] = "0123456789abcdef";
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::shared_ptr<const RpkIdentity> identity_of(const std::array<std::uint8_t, 32>& seed) {
  auto identity = RpkIdentity::from_seed(seed);
  // EXPECT rather than ASSERT, because the fatal assertions of gtest return without a value and
  // cannot be used in a function that returns one.
  EXPECT_TRUE(identity.ok());
  return identity.value();
}

// Fills all 32 bytes with one value, which gives distinct ids that are easy to recognise in
// diagnostics: peer(0x11) prints as a run of ones.
PeerId peer(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return PeerId(bytes);
}

// RFC 8032 section 7.1, tests 1 to 3, with the SHA-256 of each 44-byte encoding computed independently.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
  const char* peer_id;
};
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
     "06e3fd8fda29bb60ab59557de61edb0aecdb231134be30e75b455f8e1b792fa9"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
     "deb2ded39dc26fce0e6085b6fc34bf6b5941913bbfe2ea614113cff9e004c170"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
     "8d39ba50abe50f77b6bb8ae7b6927aff7ffbeba35ad2837c0e51e82bcbcc60d5"},
};

TEST(RpkIdentity, MatchesRfc8032AndHashesTheWholeEncoding) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    const auto identity = identity_of(array_from_hex<32>(c.seed));
    EXPECT_EQ(hex_of(identity->public_key()), c.public_key);
    // The fixed prefix is 24 hex digits, or 12 bytes; with the 32-byte public key after it the
    // encoding comes to 44 bytes.
    EXPECT_EQ(hex_of(identity->spki_der()), std::string("302a300506032b6570032100") + c.public_key);
    EXPECT_EQ(identity->peer_id().to_hex(), c.peer_id);
    EXPECT_EQ(hex_of(identity->seed()), c.seed);

    const auto signer = identity->certified_key()->key->choose_scheme(std::array{kSignatureSchemeEd25519});
    ASSERT_NE(signer, nullptr);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared instead of merely
    // verifying the signature.
    EXPECT_EQ(hex_of(signer->sign(from_hex(c.message))), c.signature);
  }
}

TEST(RpkIdentity, SameSeedSameIdentityAndZeroSeedAccepted) {
  const std::array<std::uint8_t, 32> zero{};
  const auto a = identity_of(zero);
  const auto b = identity_of(zero);
  EXPECT_EQ(a->peer_id(), b->peer_id());
  EXPECT_EQ(a->spki_der(), b->spki_der());
  EXPECT_EQ(hex_of(a->public_key()), "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
}

TEST(RpkIdentity, GenerateGivesFreshSeedsConsistentWithFromSeed) {
  std::set<std::string> seeds;
  for (int i = 0; i < 16; ++i) {
    auto generated = RpkIdentity::generate();
    ASSERT_TRUE(generated.ok());
    const auto& identity = generated.value();
    // The set drops duplicates, so 16 entries at the end mean that no two of the 16 generated
    // seeds were equal.
    seeds.insert(hex_of(identity->seed()));
    std::array<std::uint8_t, 32> seed;
    std::copy(identity->seed().begin(), identity->seed().end(), seed.begin());
    // Rebuilding from the exported seed must lead to the same PeerId; otherwise an identity saved
    // by its seed would come back as a different peer.
    EXPECT_EQ(identity_of(seed)->peer_id(), identity->peer_id());
  }
  EXPECT_EQ(seeds.size(), 16u);
}

TEST(RpkIdentity, CertifiedKeyIsTheOneEntryChainAndSignsForIt) {
  const auto identity = identity_of(array_from_hex<32>(kRfc8032[1].seed));
  const auto key = identity->certified_key();
  ASSERT_EQ(key->chain.size(), 1u);
  // The four-iterator form of std::equal also compares lengths, so a chain entry that is only a
  // prefix of the encoding, or runs past it, fails.
  EXPECT_TRUE(std::equal(key->chain[0].begin(), key->chain[0].end(), identity->spki_der().begin(),
                         identity->spki_der().end()));
  ASSERT_NE(key->key, nullptr);
  EXPECT_EQ(key->key->algorithm(), SignatureAlgorithm::Ed25519);
  // The signing key itself reports no public key; the verification below takes it from the
  // identity instead.
  EXPECT_FALSE(key->key->public_key().has_value());

  const auto signer = key->key->choose_scheme(std::array{kSignatureSchemeEd25519});
  ASSERT_NE(signer, nullptr);
  // 1000 bytes span several 128-byte SHA-512 blocks, whereas the messages in the RFC table are at
  // most two bytes long.
  const std::vector<std::uint8_t> message(1000, 0x42);
  const auto signature = signer->sign(message);
  // Fatal on purpose: the verification that follows reads 64 bytes through a bare pointer and has
  // no way to notice a shorter signature.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(ed25519_sha512_verify(identity->public_key().data(), message.size(), message.data(), signature.data()), 1);
}

TEST(Ed25519SigningKey, ChoosesEd25519OnlyWhenOffered) {
  const auto key = identity_of(array_from_hex<32>(kRfc8032[0].seed))->certified_key()->key;
  struct Case {
    std::vector<std::uint16_t> offered;
    bool chosen;
  };
  // The accepted scheme appears alone, first and last among the offers, so its position must not
  // matter. An empty offer and one without it must both yield a null signer.
  const Case cases[] = {
      {{}, false},
      {{0x0403, 0x0804, 0x0808}, false},  // ecdsa-p256, rsa-pss, ed448
      {{0x0807}, true},
      {{0x0807, 0x0403}, true},
      {{0x0403, 0x0804, 0x0807}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.offered));
    const auto signer = key->choose_scheme(c.offered);
    ASSERT_EQ(signer != nullptr, c.chosen);
    if (signer) {
      EXPECT_EQ(signer->scheme(), 0x0807);
    }
  }
}

TEST(Diagnostics, ShowThePublicKeyButNeverTheSeed) {
  const auto& c = kRfc8032[0];
  const auto identity = identity_of(array_from_hex<32>(c.seed));
  const auto key = identity->certified_key()->key;
  const auto signer = key->choose_scheme(std::array{kSignatureSchemeEd25519});
  // The three diagnostics nest this same text. Comparing whole strings is what shows that the seed
  // is absent, since extra output of whatever kind would break the equality.
  const std::string key_pair = std::string("Ed25519KeyPair { public_key: ") + c.public_key + " }";
  EXPECT_EQ(identity->key_pair()->diagnostic(), key_pair);
  EXPECT_EQ(key->diagnostic(), "Ed25519SigningKey { key_pair: " + key_pair + " }");
  EXPECT_EQ(signer->diagnostic(), "Ed25519Signer { key_pair: " + key_pair + " }");
}

// Four threads make 200 signatures each with one shared signer, 800 in all. As signing is
// deterministic, a single differing result means that the calls disturbed one another.
TEST(Signing, ConcurrentSignersAgree) {
  const auto identity = identity_of(array_from_hex<32>(kRfc8032[2].seed));
  const auto signer = identity->certified_key()->key->choose_scheme(std::array{kSignatureSchemeEd25519});
  const auto message = from_hex(kRfc8032[2].message);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (hex_of(signer->sign(message)) != kRfc8032[2].signature) ++mismatches;
      }
    });
  }
  // The threads hold references to the locals above, so they must be joined before the count is
  // read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Destroying a secret holder in place and reading its storage back shows whether the bytes were wiped.
bool storage_holds(const unsigned char* storage, std::size_t size, std::span<const std::uint8_t> secret) {
  // std::search returns the end of the range when the sequence does not occur, so inequality means
  // found. An empty secret would count as found.
  return std::search(storage, storage + size, secret.begin(), secret.end()) != storage + size;
}

TEST(Seed, SecretsAreWipedOnDestruction) {
  const auto secret = array_from_hex<32>(kRfc8032[0].seed);
  {
    // Raw storage owned by the test stays valid after the explicit destructor call, so its bytes
    // can still be inspected then. A plain local object could not be examined that way.
    alignas(Seed) unsigned char storage[sizeof(Seed)];
    auto* seed = new (storage) Seed(secret);
    // Checked before destruction, because the later check would prove nothing if the secret had
    // never been stored inside the object itself.
    ASSERT_TRUE(storage_holds(storage, sizeof storage, secret));
    seed->~Seed();
    EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }));
  }
  {
    alignas(Ed25519KeyPair) unsigned char storage[sizeof(Ed25519KeyPair)];
    auto* key_pair = new (storage) Ed25519KeyPair(secret);
    ASSERT_TRUE(storage_holds(storage, sizeof storage, secret));
    key_pair->~Ed25519KeyPair();
    // Looser than the check for Seed: the seed's bytes must no longer occur in sequence, but the
    // rest of the key pair's storage need not be zero.
    EXPECT_FALSE(storage_holds(storage, sizeof storage, secret));
  }
}

TEST(PeerId, FromSpkiDerRejectsWrongLengthAndHeader) {
  const auto valid = identity_of(array_from_hex<32>(kRfc8032[0].seed))->spki_der();
  // Nothing at all, the header alone, one byte either side of 44, and twice 44. Growing pads with
  // zeros behind the intact 44 bytes, so for 45 and 88 the length is the only thing wrong.
  for (std::size_t length : {0u, 12u, 43u, 45u, 88u}) {
    std::vector<std::uint8_t> der(valid.begin(), valid.end());
    der.resize(length, 0);
    const auto result = PeerId::from_spki_der(der);
    ASSERT_FALSE(result.ok()) << length;
    EXPECT_EQ(result.error().kind(), NorvaneQuicError::Kind::InvalidSpki);
    EXPECT_EQ(result.error().display(),
              "invalid RFC 8410 Ed25519 SPKI DER: expected 44 bytes, got " + std::to_string(length));
  }
  // Flips one bit in each header byte in turn while keeping the length right, so the header
  // comparison has to cover every position and report its own message.
  for (std::size_t i = 0; i < kEd25519SpkiHeaderSize; ++i) {
    auto der = valid;
    der[i] ^= 0x01;
    const auto result = PeerId::from_spki_der(der);
    ASSERT_FALSE(result.ok()) << i;
    EXPECT_EQ(result.error().display(),
              "invalid RFC 8410 Ed25519 SPKI DER: SPKI header does not match RFC 8410 Ed25519 prefix");
  }
}

TEST(PeerId, KeyBytesAreNotCheckedAsACurvePoint) {
  std::array<std::uint8_t, 32> not_a_point;
  not_a_point.fill(0xff);
  // Parsing looks at the length and the header but accepts whatever 32 key bytes follow, and still
  // derives an id from them. Adding a curve check there would change this result.
  const auto result = PeerId::from_spki_der(ed25519_spki_der(not_a_point));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->to_hex(), "78dc9cff8cfe1cf8348551902edb54b43b5509bdeb242207698344b5fa1f1e44");
}

TEST(PeerId, TextForms) {
  std::array<std::uint8_t, 32> bytes;
  // Gives a0, b1, c2, d3 and so on. The cast wraps the sum from index 6 on: 6 * 17 + 160 = 262
  // becomes 06, which also exercises a leading zero digit.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17 + 0xa0);
  const PeerId id(bytes);
  const std::string hex = id.to_hex();
  EXPECT_EQ(hex, hex_of(bytes));
  EXPECT_EQ(hex.substr(0, 8), "a0b1c2d3");
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isdigit(ch) || (ch >= 'a' && ch <= 'f'); }));
  // The diagnostic shows the first 16 hex digits, which is 8 of the 32 bytes.
  EXPECT_EQ(id.diagnostic(), "PeerId(" + hex.substr(0, 16) + ")");
}

// One row per kind: who is admitted at first, and what edits do.
TEST(TrustPolicy, AdmissionAndEditsByKind) {
  const PeerId a = peer(0xaa), b = peer(0xbb), c = peer(0xcc);
  struct Case {
    const char* name;
    TrustPolicy policy;
    TrustPolicy::Kind kind;
    bool admits_a, admits_b, admits_c;
    bool editable;
  };
  // The first allow-list names `a` twice. Duplicates must collapse, since a single revocation
  // below has to remove it completely.
  const std::vector<Case> cases = {
      {"pinned", TrustPolicy::pinned(a), TrustPolicy::Kind::Pinned, true, false, false, false},
      {"allow-list", TrustPolicy::allow_list(std::vector{a, b, a}), TrustPolicy::Kind::AllowList, true, true, false,
       true},
      {"empty allow-list", TrustPolicy::allow_list({}), TrustPolicy::Kind::AllowList, false, false, false, true},
      {"allow any", TrustPolicy::allow_any_rpk(), TrustPolicy::Kind::AllowAnyRpk, true, true, true, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.policy.kind(), row.kind);
    // Admission is checked before the edits, because those change the very list that the row's
    // policy holds.
    EXPECT_EQ(row.policy.is_allowed(a), row.admits_a);
    EXPECT_EQ(row.policy.is_allowed(b), row.admits_b);
    EXPECT_EQ(row.policy.is_allowed(c), row.admits_c);

    EXPECT_EQ(row.policy.allow_peer(c), row.editable);
    EXPECT_EQ(row.policy.allow_peer(c), row.editable);  // already present: still a success
    // Kinds that cannot be edited keep their first answer: pinned still refuses `c`, and allow-any
    // admits it although allow_peer returned false.
    EXPECT_EQ(row.policy.is_allowed(c), row.editable || row.admits_c);
    EXPECT_EQ(row.policy.revoke_peer(a), row.editable);
    EXPECT_EQ(row.policy.revoke_peer(a), row.editable);  // already absent: still a success
    // Revoking works on lists alone. For pinned this is true && !false, so `a` stays admitted; for
    // the first allow-list it is true && !true, so `a` is gone.
    EXPECT_EQ(row.policy.is_allowed(a), row.admits_a && !row.editable);
  }
  // The numeric values are fixed by this test, so reordering the enumerators or inserting one
  // between them fails here.
  EXPECT_EQ(static_cast<int>(TrustPolicy::Kind::Pinned), 0);
  EXPECT_EQ(static_cast<int>(TrustPolicy::Kind::AllowList), 1);
  EXPECT_EQ(static_cast<int>(TrustPolicy::Kind::AllowAnyRpk), 2);
}

TEST(TrustPolicy, CopiesShareOneAllowList) {
  const PeerId a = peer(1);
  const TrustPolicy original = TrustPolicy::allow_list({});
  const TrustPolicy copy = original;
  // Starts as another kind, so that the assignment has to replace the kind as well as take up the
  // shared list.
  TrustPolicy assigned = TrustPolicy::allow_any_rpk();
  assigned = copy;
  ASSERT_TRUE(copy.allow_peer(a));
  EXPECT_TRUE(original.is_allowed(a));
  EXPECT_TRUE(assigned.is_allowed(a));
  ASSERT_TRUE(assigned.revoke_peer(a));
  EXPECT_FALSE(original.is_allowed(a));

  // Sharing comes from copying, not from equal contents: a list created by its own call must not
  // affect the first one.
  const TrustPolicy separate = TrustPolicy::allow_list({});
  ASSERT_TRUE(separate.allow_peer(a));
  EXPECT_FALSE(original.is_allowed(a));
}

TEST(TrustPolicy, Diagnostics) {
  const PeerId a = peer(0x11), b = peer(0x22);
  EXPECT_EQ(TrustPolicy::pinned(a).diagnostic(), "Pinned(PeerId(1111111111111111))");
  // Built from `b` then `a` but printed with `a` first, so the output follows the order of the ids
  // and not that of insertion.
  EXPECT_EQ(TrustPolicy::allow_list(std::vector{b, a}).diagnostic(),
            "AllowList({PeerId(1111111111111111), PeerId(2222222222222222)})");
  EXPECT_EQ(TrustPolicy::allow_list({}).diagnostic(), "AllowList({})");
  EXPECT_EQ(TrustPolicy::allow_any_rpk().diagnostic(), "AllowAnyRpk");
}

TEST(TrustPolicy, AFailedEditDamagesTheListWhichThenRefusesEveryone) {
  const PeerId a = peer(1), b = peer(2);
  const TrustPolicy policy = TrustPolicy::allow_list(std::vector{a});
  const TrustPolicy copy = policy;
  bool threw = false;
  // Raised just around the edit and lowered before the first assertion, since gtest allocates as
  // well. `b` is not yet on the list, so adding it needs memory.
  fail_allocations = true;
  try {
    (void)policy.allow_peer(b);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  fail_allocations = false;
  ASSERT_TRUE(threw);

  // `a` was admitted before the failed edit and is refused now, even through the other copy: the
  // damage belongs to the shared list, not to one handle.
  EXPECT_FALSE(copy.is_allowed(a));
  // Allocation works again at this point, so these refusals come from the remembered damage and
  // not from another failed allocation.
  EXPECT_FALSE(copy.allow_peer(b));
  EXPECT_FALSE(copy.revoke_peer(a));
  EXPECT_FALSE(policy.is_allowed(b));
  EXPECT_EQ(policy.diagnostic(), "AllowList(<damaged>)");
}

TEST(TrustPolicy, ChecksRunConcurrentlyWithEdits) {
  const PeerId stable = peer(1), toggled = peer(2), never = peer(3);
  const TrustPolicy policy = TrustPolicy::allow_list(std::vector{stable});
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each reader captures its own copy of the policy, which still refers to the shared list, so
    // the checks really compete with the edits made through `policy`.
    readers.emplace_back([&, copy = policy] {
      while (!done.load()) {
        // These two answers must hold at every moment, even in the middle of an edit. The answer
        // for `toggled` is discarded because either one is right while it is being switched.
        if (!copy.is_allowed(stable) || copy.is_allowed(never)) ++wrong;
        (void)copy.is_allowed(toggled);
      }
    });
  }
  // A plain int is enough, because only this thread edits and counts; `wrong` is written by the
  // readers and therefore atomic.
  int failed_edits = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!policy.allow_peer(toggled)) ++failed_edits;
    if (!policy.revoke_peer(toggled)) ++failed_edits;
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed_edits, 0);
  EXPECT_EQ(wrong.load(), 0);
  // The last edit of the loop is a revocation, so `toggled` has to end up refused.
  EXPECT_FALSE(policy.is_allowed(toggled));
}

}  // namespace
}  // namespace nq
