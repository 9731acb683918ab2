/*
 * Opens an endpoint on a runtime and makes outbound connections that accept one given peer.
 * Failures of the library calls become CliErrors whose exit status separates a bad address from a
 * failed connection and from other errors. connect_pinned is start_pinned plus a loop that reads
 * the runtime's events until the handshake is decided. The runtime is held by reference, so it
 * must outlive the endpoint.
 */
#include "endpoint.hpp"

#include <chrono>

#include "cli_error.hpp"

namespace nqtool {
namespace {

// The library gives up on an unanswered handshake by itself well before this; the margin only
// guards against waiting forever.
constexpr auto kHandshakeDeadline = std::chrono::seconds(60);

// What the user can check next. Only an unanswered attempt is told apart; any other failure of
// a pinned handshake is most often a key that one side does not accept.
std::string failure_hint(std::string_view reason, const std::string& address, const PeerId& own) {
  if (reason.find("timed out") != std::string_view::npos) return "is a listener running at " + address + "?";
  return "check that --peer is the listener's PeerId and that the listener admits ours, " + to_hex(own);
}

}  // namespace

std::string wildcard_bind_for(const RemoteAddress& remote) { return remote.ipv6 ? "[::]:0" : "0.0.0.0:0"; }

Endpoint::Endpoint(Runtime& runtime, const Identity& identity, const EndpointOptions& options)
    : runtime_(runtime), own_peer_id_(identity.peer_id()) {
  std::vector<std::uint8_t> allowed;
  // The ids are laid end to end in one buffer, and the count passed below is in peers, not bytes:
  // two allowed peers give a count of 2. An empty list is passed as null with count 0.
  for (const PeerId& peer : options.allowed) allowed.insert(allowed.end(), peer.begin(), peer.end());
  const uint32_t trust =
      options.trust == Trust::kAnyPeer ? NORVANE_QUIC_TRUST_ANY_ED25519 : NORVANE_QUIC_TRUST_ALLOW_LIST;
  const int32_t status = norvane_quic_endpoint_open(
      runtime.get(), options.bind.c_str(), identity.seed().data(), options.accept_inbound, trust,
      allowed.empty() ? nullptr : allowed.data(), static_cast<int32_t>(options.allowed.size()), &id_, &port_, nullptr);
  // Throwing from the constructor means the destructor does not run, so no close is attempted for
  // an endpoint that never opened.
  switch (status) {
    case NORVANE_QUIC_OK:
      return;
    case NORVANE_QUIC_ERR_INVALID_VALUE:
    case NORVANE_QUIC_ERR_BIND:
    case NORVANE_QUIC_ERR_LOCAL_ADDR:
      throw CliError(kExitAddress, runtime.last_error());
    default:
      throw CliError(kExitFailed, "cannot open an endpoint (status " + std::to_string(status) + ")");
  }
}

Endpoint::~Endpoint() { norvane_quic_endpoint_close(runtime_.get(), id_); }

void Endpoint::allow(const PeerId& peer) {
  if (norvane_quic_endpoint_set_peer_allowed(runtime_.get(), id_, peer.data(), 1) != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, "cannot admit peer " + to_hex(peer) + ": " + runtime_.last_error());
}

// Success means only that the attempt has begun; the caller must watch for this id's established
// or closed event.
std::uint64_t Endpoint::start_pinned(const RemoteAddress& remote, const PeerId& peer) {
  std::uint64_t connection = 0;
  const int32_t status =
      norvane_quic_connection_open(runtime_.get(), id_, remote.numeric.c_str(), nullptr, peer.data(), &connection);
  if (status == NORVANE_QUIC_ERR_INVALID_VALUE) throw CliError(kExitAddress, runtime_.last_error());
  if (status != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, "cannot start a connection (status " + std::to_string(status) + ")");
  return connection;
}

std::uint64_t Endpoint::connect_pinned(const RemoteAddress& remote, const PeerId& peer) {
  const std::string address = remote.display();
  const std::uint64_t connection = start_pinned(remote, peer);

  const auto deadline = std::chrono::steady_clock::now() + kHandshakeDeadline;
  Event event;
  while (std::chrono::steady_clock::now() < deadline) {
    // Events of other connections on the same runtime are dropped here, so a caller that needs
    // them should use start_pinned and read the events itself.
    if (!runtime_.next_event(std::chrono::milliseconds(200), event) || event.record.connection_id != connection)
      continue;
    if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) return connection;
    if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_CLOSED)
      throw CliError(kExitConnection, "connection to " + address + " failed: " + std::string(event.text()) + "; " +
                                          failure_hint(event.text(), remote.numeric, own_peer_id_));
  }
  // Ends the pending attempt before reporting, so that it cannot still be established after the
  // caller was told it failed.
  norvane_quic_connection_close(runtime_.get(), connection, 0, "handshake deadline");
  throw CliError(kExitConnection, "connection to " + address + " failed: no answer");
}

}  // namespace nqtool
