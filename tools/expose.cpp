// expose: accepts admitted peers and connects every bidirectional stream one of them opens to a
// TCP target, carrying bytes, half-closes and resets both ways (see stream_pipe.hpp).
#include <cstdio>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "endpoint.hpp"
#include "address.hpp"
#include "seed_file.hpp"
#include "stop_signal.hpp"
#include "stop_signal_mask.hpp"
#include "tunnel_protocol.hpp"
#include "tunnel_loop.hpp"

namespace nqtool {
namespace {

// Turns the events that TunnelLoop passes to on_event into pipes: a stream that passes both checks
// gets one through add_pipe, the others are closed with kCodeRefused. Nothing here looks at who
// the peer is, as the trust setting goes to the Endpoint in run_expose.
class Exposer final : public TunnelLoop {
 public:
  Exposer(Runtime& runtime, std::vector<SocketAddress> targets, std::string target_text)
      : TunnelLoop(runtime), targets_(std::move(targets)), target_text_(std::move(target_text)) {}

 private:
  void on_event(const Event& event) override {
    const NorvaneQuicEvent& r = event.record;
    switch (event.kind()) {
      case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
        log(r.connection_id, "accepted from " + to_hex(r.peer_id));
        break;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        log(r.connection_id,
            "closed: code " + std::to_string(r.code) + ", reason \"" + std::string(event.text()) + "\"");
        // Only this connection's pipes go; those of other peers carry on.
        drop_pipes_of(r.connection_id);
        break;
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        on_stream_opened(event);
        break;
      default:
        break;  // datagrams are not part of the tunnel
    }
  }

  void on_stream_opened(const Event& event) {
    const NorvaneQuicEvent& r = event.record;
    const std::string stream = "stream " + std::to_string(r.stream_id);
    if (event.unidirectional()) {
      norvane_quic_stream_close(runtime_.get(), r.stream_id, kCodeRefused);
      log(r.connection_id, stream + " refused: a tunnelled TCP connection needs a bidirectional stream");
      return;
    }
    // The count is not per connection, so all peers share the limit. With exactly
    // kMaxTcpConnections pipes the next stream is refused.
    if (pipe_count() >= kMaxTcpConnections) {
      norvane_quic_stream_close(runtime_.get(), r.stream_id, kCodeRefused);
      log(r.connection_id, stream + " refused: " + std::to_string(kMaxTcpConnections) + " TCP connections already");
      return;
    }
    log(r.connection_id, stream + " opened: connecting to " + target_text_);
    add_pipe(r.stream_id, r.connection_id, targets_);
  }

  // Resolved once in run_expose and used for every stream, so a name that changes its address
  // takes effect only after a restart.
  const std::vector<SocketAddress> targets_;
  const std::string target_text_;
};

}  // namespace

int run_expose(const std::vector<std::string>& args) {
  const Args parsed(args, {{"seed", true}, {"bind", true}, {"allow", true, true}, {"allow-any"}, {"to", true}}, 0, 0);
  EndpointOptions endpoint;
  endpoint.bind = parsed.required("bind");
  endpoint.accept_inbound = true;
  // The two are equal when both options are given or neither is, and both cases are refused:
  // admitting any peer must be asked for explicitly.
  if (parsed.has("allow-any") == parsed.has("allow"))
    throw CliError(kExitUsage, "expose needs either --allow PEERID (as often as needed) or --allow-any");
  endpoint.trust = parsed.has("allow-any") ? Trust::kAnyPeer : Trust::kAllowList;
  for (const std::string& peer : parsed.values("allow")) endpoint.allowed.push_back(parse_peer_id(peer));
  const std::string& target = parsed.required("to");
  std::vector<SocketAddress> targets = resolve(target, AddressUse::kTcpConnect, "target address");
  const Identity identity = read_seed_file(parsed.required("seed"));

  install_signal_handlers();
  // Blocked before the Runtime and the loop exist, because a new thread inherits the signal mask
  // of the thread that creates it. The loop gets wait_mask() for its own waiting.
  const StopSignalsBlocked blocked;
  Runtime runtime;
  Endpoint listening(runtime, identity, endpoint);
  // The library trims the address; trim the same way to show the host part it bound.
  const std::size_t first = endpoint.bind.find_first_not_of(" \t\r\n");
  // A bind of nothing but blanks gives npos, which substr would answer with an exception, hence
  // the 0. Trailing blanks may stay, since the cut at the last colon removes them with the port: "
  // [::1]:4433 " shows as "[::1]".
  const std::string trimmed = endpoint.bind.substr(first == std::string::npos ? 0 : first);
  const std::string host = trimmed.substr(0, trimmed.rfind(':'));
  std::fprintf(stderr, "exposing %s on %s:%u as %s%s\n", target.c_str(), host.c_str(), listening.port(),
               to_hex(identity.peer_id()).c_str(), parsed.has("allow-any") ? " to any peer" : "");
  {
    // The inner block destroys the Exposer before "stopped" is printed, and while the runtime it
    // refers to still exists.
    Exposer exposer(runtime, std::move(targets), target);
    exposer.run(blocked.wait_mask());
  }
  std::fprintf(stderr, "stopped\n");
  return kExitOk;
}

}  // namespace nqtool
