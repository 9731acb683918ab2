// An open endpoint (closed when released) and pinned outbound connections from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address.hpp"
#include "hex.hpp"
#include "identity.hpp"
#include "runtime.hpp"

namespace nqtool {

enum class Trust { kAllowList, kAnyPeer };

struct EndpointOptions {
  std::string bind = "0.0.0.0:0";
  bool accept_inbound = false;
  Trust trust = Trust::kAllowList;
  std::vector<PeerId> allowed;
};

// The wildcard bind address of the family of `remote` ("[::]:0" for IPv6).
std::string wildcard_bind_for(const RemoteAddress& remote);

class Endpoint {
 public:
  // Throws CliError: kExitAddress with the library's text when the address is bad or not bindable.
  Endpoint(Runtime& runtime, const Identity& identity, const EndpointOptions& options);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  std::uint64_t id() const { return id_; }
  std::uint16_t port() const { return port_; }
  void allow(const PeerId& peer);

  // Connects to `address`, admitting only `peer`, and waits for the handshake's outcome. Returns
  // the connection identifier; a refusal or failure throws kExitConnection with the close reason.
  std::uint64_t connect_pinned(const RemoteAddress& address, const PeerId& peer);
  // Starts that connection without waiting: its outcome arrives as an event.
  std::uint64_t start_pinned(const RemoteAddress& address, const PeerId& peer);

 private:
  Runtime& runtime_;
  PeerId own_peer_id_;
  std::uint64_t id_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace nqtool
