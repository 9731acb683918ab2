// Which peers a handshake admits: exactly one pinned PeerId, the PeerIds of an allow-list the host
// edits at run time, or any peer proving possession of an Ed25519 key. Copies of an AllowList
// policy share its set: an edit through any copy is seen by all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "identity/peer_id.hpp"
#include "sync/guarded.hpp"

namespace nq {

class TrustPolicy {
 public:
  // The numeric tags follow this order.
  enum class Kind : std::uint8_t { Pinned = 0, AllowList = 1, AllowAnyRpk = 2 };

  static TrustPolicy pinned(const PeerId& peer);
  // A new set holding `peers`; duplicates collapse.
  static TrustPolicy allow_list(std::span<const PeerId> peers);
  static TrustPolicy allow_any_rpk();

  Kind kind() const noexcept { return static_cast<Kind>(policy_.index()); }

  // AllowList only: adds `peer` (no effect if present) and answers true. False, with nothing
  // changed, for the other kinds and when the set's lock is damaged. An allocation failure while
  // inserting propagates and leaves the set damaged.
  bool allow_peer(const PeerId& peer) const;
  // AllowList only: removes `peer` if present and answers true; false as for allow_peer. Admission
  // changes for later handshakes only.
  bool revoke_peer(const PeerId& peer) const;
  // Whether a handshake with `peer` is admitted now. A damaged allow-list admits nobody.
  bool is_allowed(const PeerId& peer) const;

  // "Pinned(PeerId(...))", "AllowList({PeerId(...), ...})" or "AllowAnyRpk".
  std::string diagnostic() const;

 private:
  using PeerSet = GuardedShared<std::unordered_set<PeerId>>;
  struct Pinned {
    PeerId peer;
  };
  struct AllowList {
    std::shared_ptr<PeerSet> set;
  };
  struct AllowAnyRpk {};
  // Alternatives in the order of Kind.
  using Policy = std::variant<Pinned, AllowList, AllowAnyRpk>;

  template <class Alternative>
  explicit TrustPolicy(Alternative alternative) noexcept
      : policy_(std::in_place_type<Alternative>, std::move(alternative)) {}

  Policy policy_;
};

}  // namespace nq
