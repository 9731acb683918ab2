// forward: listens for TCP connections and carries each one on its own bidirectional stream of
// one QUIC connection to a pinned exposing side, which connects it to its target. When that QUIC
// connection is lost, the TCP connections it carried are reset and the tool reconnects, waiting
// longer after each failed attempt; TCP connections accepted meanwhile wait for it (see
// kTunnelWait), without being read.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "address.hpp"
#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "endpoint.hpp"
#include "seed_file.hpp"
#include "stop_signal.hpp"
#include "stop_signal_mask.hpp"
#include "tcp_socket.hpp"
#include "tunnel_protocol.hpp"
#include "tunnel_loop.hpp"

namespace nqtool {
namespace {

using namespace std::chrono_literals;

// Waits between reconnection attempts: doubling from the first to the last.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kLastBackoff = 5s;
// The library ends an unanswered handshake after 10 s; a later end only guards against waiting forever.
constexpr auto kAttemptLimit = 15s;
// How long a TCP connection accepted while the tunnel is down waits for it before being reset.
constexpr auto kTunnelWait = 15s;
// After accept() failed for want of descriptors, the listening socket rests this long.
constexpr auto kAcceptRest = 100ms;
// Connections taken per readiness of the listening socket.
constexpr int kAcceptsPerWake = 16;

struct WaitingConnection {
  UniqueFd socket;
  TunnelLoop::Clock::time_point deadline;
};

class Forwarder final : public TunnelLoop {
 public:
  // `family` is the endpoint's: every attempt goes to an address of it.
  Forwarder(Runtime& runtime, const Endpoint& endpoint, int family, const Identity& identity, PeerId peer,
            std::string address, UniqueFd listener)
      : TunnelLoop(runtime),
        endpoint_(endpoint),
        family_(family),
        own_id_(to_hex(identity.peer_id())),
        peer_(peer),
        address_(std::move(address)),
        listener_(std::move(listener)) {
    start_attempt();
  }

  ~Forwarder() override {
    if (state_ != State::kDown) norvane_quic_connection_close(runtime_.get(), connection_, 0, "forwarding stopped");
  }

  // Set when the first connection failed: the command then fails with it.
  const std::optional<CliError>& failure() const { return failure_; }

 private:
  enum class State { kConnecting, kUp, kDown };

  void on_event(const Event& event) override {
    const NorvaneQuicEvent& r = event.record;
    switch (event.kind()) {
      case NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED:
        if (state_ == State::kConnecting && r.connection_id == connection_) on_established();
        break;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        if (r.connection_id != connection_) break;
        if (state_ == State::kConnecting)
          on_attempt_failed(event.text());
        else if (state_ == State::kUp)
          on_lost(r.code, event.text());
        break;
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        // Only this side opens streams.
        norvane_quic_stream_close(runtime_.get(), r.stream_id, kCodeRefused);
        break;
      default:
        break;
    }
  }

  void add_descriptors(std::vector<pollfd>& fds) override {
    const bool room = pipe_count() + waiting_.size() < kMaxTcpConnections;
    if (room && Clock::now() >= accept_rest_until_) fds.push_back({listener_.get(), POLLIN, 0});
  }

  void on_descriptor(const pollfd& entry) override {
    if (entry.fd != listener_.get()) return;
    for (int accepted = 0; accepted < kAcceptsPerWake; ++accepted) {
      if (pipe_count() + waiting_.size() >= kMaxTcpConnections) return;
      int error = 0;
      UniqueFd socket = tcp_accept(listener_.get(), error);
      if (!socket) {
        if (error != 0) {
          std::fprintf(stderr, "cannot accept a TCP connection: %s\n", std::strerror(error));
          accept_rest_until_ = Clock::now() + kAcceptRest;
        }
        return;
      }
      if (state_ == State::kUp) {
        carry(std::move(socket));
      } else {
        waiting_.push_back({std::move(socket), Clock::now() + kTunnelWait});
        std::fprintf(stderr, "a TCP connection waits for the tunnel\n");
      }
    }
  }

  std::optional<Clock::time_point> next_deadline() const override {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point at) {
      if (!next || at < *next) next = at;
    };
    if (state_ == State::kDown) consider(retry_at_);
    if (state_ == State::kConnecting) consider(attempt_deadline_);
    if (!waiting_.empty()) consider(waiting_.front().deadline);
    if (accept_rest_until_ > Clock::now()) consider(accept_rest_until_);
    return next;
  }

  void on_time(Clock::time_point now) override {
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
      tcp_reset(waiting_.front().socket);
      waiting_.pop_front();
      std::fprintf(stderr, "a TCP connection waited %lld s for the tunnel and was reset\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kTunnelWait).count()));
    }
    if (state_ == State::kDown && now >= retry_at_) start_attempt();
    if (state_ == State::kConnecting && now >= attempt_deadline_)
      norvane_quic_connection_close(runtime_.get(), connection_, 0, "no answer");  // its end follows
  }

  void start_attempt() {
    std::string remote;
    try {
      // Resolved afresh each time: a name may point elsewhere by now.
      for (const SocketAddress& address : resolve(address_, AddressUse::kUdp, "peer address")) {
        if (address.family() != family_) continue;
        remote = address.text();
        break;
      }
      if (remote.empty()) throw CliError(kExitAddress, address_ + " has no longer an address of the family first used");
    } catch (const CliError& error) {
      if (!established_once_) throw;
      std::fprintf(stderr, "%s\n", error.what());
      schedule_retry();
      return;
    }
    remote_ = remote;
    const int32_t status =
        norvane_quic_connection_open(runtime_.get(), endpoint_.id(), remote.c_str(), nullptr, peer_.data(), &connection_);
    if (status != NORVANE_QUIC_OK) {
      const std::string why = runtime_.last_error();
      if (!established_once_)
        throw CliError(status == NORVANE_QUIC_ERR_INVALID_VALUE ? kExitAddress : kExitFailed,
                       "cannot connect to " + remote + ": " + why);
      std::fprintf(stderr, "cannot connect to %s: %s\n", remote.c_str(), why.c_str());
      schedule_retry();
      return;
    }
    state_ = State::kConnecting;
    attempt_deadline_ = Clock::now() + kAttemptLimit;
  }

  void on_established() {
    state_ = State::kUp;
    backoff_ = kFirstBackoff;
    log(connection_, std::string(established_once_ ? "reconnected" : "connected") + " to " + remote_ +
                         ", peer verified as " + to_hex(peer_));
    established_once_ = true;
    while (!waiting_.empty()) {
      UniqueFd socket = std::move(waiting_.front().socket);
      waiting_.pop_front();
      carry(std::move(socket));
      if (state_ != State::kUp) break;
    }
  }

  void on_attempt_failed(std::string_view reason) {
    if (!established_once_) {
      const std::string hint = reason.find("timed out") != std::string_view::npos
                                   ? "is norvane-quic expose running at " + remote_ + "?"
                                   : "check that --peer is the exposing side's PeerId and that it admits ours, " + own_id_;
      failure_.emplace(kExitConnection, "connection to " + remote_ + " failed: " + std::string(reason) + "; " + hint);
      finish();
      return;
    }
    std::fprintf(stderr, "reconnecting to %s failed: %.*s\n", remote_.c_str(), static_cast<int>(reason.size()),
                 reason.data());
    schedule_retry();
  }

  void on_lost(std::uint64_t code, std::string_view reason) {
    log(connection_, "lost: code " + std::to_string(code) + ", reason \"" + std::string(reason) + "\"; reconnecting");
    drop_pipes_of(connection_);
    schedule_retry();
  }

  void schedule_retry() {
    state_ = State::kDown;
    retry_at_ = Clock::now() + backoff_;
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kLastBackoff);
  }

  // Opens the stream that carries `socket`. A connection that is going away refuses it; the
  // socket then waits for the next one.
  void carry(UniqueFd socket) {
    std::uint64_t stream = 0;
    if (norvane_quic_stream_open(runtime_.get(), connection_, 1, &stream) != NORVANE_QUIC_OK) {
      waiting_.push_back({std::move(socket), Clock::now() + kTunnelWait});
      return;
    }
    add_pipe(stream, connection_, std::move(socket));
  }

  const Endpoint& endpoint_;
  const int family_;
  const std::string own_id_;
  const PeerId peer_;
  const std::string address_;
  UniqueFd listener_;
  State state_ = State::kDown;
  bool established_once_ = false;
  std::uint64_t connection_ = 0;  // the current attempt or connection
  std::string remote_;
  Clock::duration backoff_ = kFirstBackoff;
  Clock::time_point retry_at_{};
  Clock::time_point attempt_deadline_{};
  Clock::time_point accept_rest_until_{};
  std::deque<WaitingConnection> waiting_;
  std::optional<CliError> failure_;
};

}  // namespace

int run_forward(const std::vector<std::string>& args) {
  const Args parsed(args, {{"seed", true}, {"peer", true}, {"listen", true}}, 1, 1);
  const std::string& address = parsed.positional()[0];
  const PeerId peer = parse_peer_id(parsed.required("peer"));
  const std::vector<SocketAddress> local = resolve(parsed.required("listen"), AddressUse::kTcpListen, "listen address");
  const std::vector<SocketAddress> remote = resolve(address, AddressUse::kUdp, "peer address");
  const Identity identity = read_seed_file(parsed.required("seed"));

  install_signal_handlers();
  const StopSignalsBlocked blocked;
  UniqueFd listener = tcp_listen(local.front());
  std::fprintf(stderr, "forwarding %s to %s at %s\n", local_address(listener.get()).text().c_str(),
               to_hex(peer).c_str(), address.c_str());
  Runtime runtime;
  EndpointOptions options;
  options.bind = wildcard_bind_for(RemoteAddress{address, remote.front().text(), remote.front().family() == AF_INET6});
  const Endpoint endpoint(runtime, identity, options);
  std::optional<CliError> failure;
  {
    Forwarder forwarder(runtime, endpoint, remote.front().family(), identity, peer, address, std::move(listener));
    forwarder.run(blocked.wait_mask());
    failure = forwarder.failure();
  }
  if (failure) throw *failure;
  std::fprintf(stderr, "stopped\n");
  return kExitOk;
}

}  // namespace nqtool
