// Simultaneous open: two peers, each behind its own NAT, each listening on one socket and
// connecting from that same socket to the other's public address. Each side's outgoing packets
// open its own NAT's mapping, so a connection gets through once both have sent; both directions
// may succeed, and both sides then keep the same one of the two without talking about it:
//
//   the connection whose client has the smaller PeerId (compared byte-wise) is kept; once it is
//   established, the other one is closed with kDuplicateCode and kDuplicateReason.
//
// When only one direction succeeds, it is kept. The side with the smaller PeerId sees its own
// attempt fail and keeps the peer's connection; the other side cannot see that attempt at all
// (an inbound handshake is reported only when it completes), so it keeps its own connection once
// the peer opens a stream on it: a side only ever uses the connection it has kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "address.hpp"
#include "endpoint.hpp"
#include "hex.hpp"
#include "runtime.hpp"

namespace nqtool {

inline constexpr std::uint64_t kDuplicateCode = 3;
inline constexpr const char* kDuplicateReason =
    "duplicate connection: the one whose client has the smaller PeerId is kept";

// Whether the connection `client` opened to `server` is the one kept.
bool kept_as_client(const PeerId& client, const PeerId& server);

struct KeptConnection {
  std::uint64_t id = 0;
  bool we_are_client = false;
  std::vector<Event> events;  // taken while settling: the peer's first stream events on it
  std::chrono::steady_clock::duration settle_time{};  // from our attempt's start
};

// Connects from `endpoint` (accepting inbound, admitting `peer`) to `remote` and takes the peer's
// connections until one is kept. Throws kExitConnection when neither direction succeeds within
// the library's handshake bound, or when the peer refuses us.
KeptConnection rendezvous(Runtime& runtime, Endpoint& endpoint, const PeerId& own, const PeerId& peer,
                          const RemoteAddress& remote);

// Closes a connection that arrives after the choice: another accepted connection of the same peer.
void close_duplicate(Runtime& runtime, std::uint64_t connection);

}  // namespace nqtool
