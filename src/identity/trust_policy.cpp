/*
 * Answers admission questions for three kinds of policy by dispatching on the stored variant. Only
 * the allow-list has mutable state: a shared set that is edited under the write guard and
 * consulted under the read guard. Each user of the set checks for damage before touching it, so a
 * damaged list refuses both edits and peers.
 */
#include "identity/trust_policy.hpp"

#include <algorithm>
#include <vector>

namespace nq {

TrustPolicy TrustPolicy::pinned(const PeerId& peer) { return TrustPolicy(Pinned{peer}); }

TrustPolicy TrustPolicy::allow_any_rpk() { return TrustPolicy(AllowAnyRpk{}); }

TrustPolicy TrustPolicy::allow_list(std::span<const PeerId> peers) {
  return TrustPolicy(AllowList{std::make_shared<PeerSet>(std::in_place, peers.begin(), peers.end())});
}

// Const although it edits: the set sits behind a shared pointer, so the policy object itself does
// not change.
bool TrustPolicy::allow_peer(const PeerId& peer) const {
  const auto* list = std::get_if<AllowList>(&policy_);
  if (list == nullptr) return false;
  auto set = list->set->write();
  if (set.damaged()) return false;
  set->insert(peer);
  return true;
}

bool TrustPolicy::revoke_peer(const PeerId& peer) const {
  const auto* list = std::get_if<AllowList>(&policy_);
  if (list == nullptr) return false;
  auto set = list->set->write();
  if (set.damaged()) return false;
  // Erasing an absent peer does nothing, and the answer is still true: it says the edit was
  // applied, not that the peer was listed.
  set->erase(peer);
  return true;
}

bool TrustPolicy::is_allowed(const PeerId& peer) const {
  struct Visitor {
    const PeerId& peer;
    bool operator()(const Pinned& pinned) const { return pinned.peer == peer; }
    bool operator()(const AllowList& list) const {
      const auto set = list.set->read();
      // The damage check must stay first, so that contains never runs on a set left half-changed.
      return !set.damaged() && set->contains(peer);
    }
    bool operator()(const AllowAnyRpk&) const { return true; }
  };
  return std::visit(Visitor{peer}, policy_);
}

std::string TrustPolicy::diagnostic() const {
  struct Visitor {
    std::string operator()(const Pinned& pinned) const { return "Pinned(" + pinned.peer.diagnostic() + ")"; }
    std::string operator()(const AllowList& list) const {
      std::vector<PeerId> peers;
      {
        const auto set = list.set->read();
        if (set.damaged()) return "AllowList(<damaged>)";
        // Copied inside this block so that the read guard is released before sorting and
        // formatting.
        peers.assign(set->begin(), set->end());
      }
      std::sort(peers.begin(), peers.end());  // stable text whatever the hash order
      std::string out = "AllowList({";
      for (std::size_t i = 0; i < peers.size(); ++i) {
        // The separator precedes every entry but the first, so an empty list prints as
        // "AllowList({})".
        if (i != 0) out += ", ";
        out += peers[i].diagnostic();
      }
      out += "})";
      return out;
    }
    std::string operator()(const AllowAnyRpk&) const { return "AllowAnyRpk"; }
  };
  return std::visit(Visitor{}, policy_);
}

}  // namespace nq
