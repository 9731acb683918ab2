#include "rendezvous.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cli_error.hpp"
#include "stop_signal.hpp"

namespace nqtool {
namespace {

using Clock = std::chrono::steady_clock;

// Both sides are told to start at about the same time, but not told how well they keep to it:
// an attempt that times out is started again (which also keeps our NAT's mapping open) until
// this bound.
constexpr auto kRendezvousDeadline = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(200);

// An allow-list of the one peer admits nobody else; a connection from another key would be a
// fault of that list, and is not used.
constexpr std::uint64_t kUnexpectedPeerCode = 4;
constexpr const char* kUnexpectedPeerReason = "not the expected peer";

// An attempt that got no answer within the library's handshake bound ends with this reason.
bool unanswered(const Event& closed) { return closed.text().find("timed out") != std::string_view::npos; }

void log(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string connection_name(std::uint64_t id) { return "connection " + std::to_string(id); }

class Settler {
 public:
  Settler(Runtime& runtime, Endpoint& endpoint, const PeerId& own, const PeerId& peer, const RemoteAddress& remote)
      : runtime_(runtime),
        endpoint_(endpoint),
        peer_(peer),
        remote_(remote),
        prefer_ours_(kept_as_client(own, peer)),
        start_(Clock::now()) {}

  KeptConnection run() {
    start_ours();
    Event event;
    const auto deadline = start_ + kRendezvousDeadline;
    while (Clock::now() < deadline) {
      if (stop_requested()) throw CliError(kExitFailed, "interrupted");
      if (!runtime_.next_event(kPoll, event)) continue;
      handle(event);
      if (auto kept = decide()) return std::move(*kept);
    }
    if (ours_) norvane_quic_connection_close(runtime_.get(), ours_->id, 0, "no connection within the deadline");
    throw CliError(kExitConnection, "no connection with " + remote_.display() + " in either direction within " +
                                        std::to_string(kRendezvousDeadline.count()) + " s; is the peer running?");
  }

 private:
  struct Side {
    std::uint64_t id = 0;
    bool established = false;
    bool peer_opened_stream = false;
    std::vector<Event> events;
  };

  void start_ours() {
    ours_.emplace();
    ours_->id = endpoint_.start_pinned(remote_, peer_);
    ++attempts_;
  }

  void handle(Event& event) {
    const NorvaneQuicEvent& r = event.record;
    const bool on_ours = ours_ && r.connection_id == ours_->id;
    const bool on_theirs = theirs_ && r.connection_id == theirs_->id;
    Side* side = on_ours ? &*ours_ : on_theirs ? &*theirs_ : nullptr;
    switch (event.kind()) {
      case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
        if (std::memcmp(r.peer_id, peer_.data(), peer_.size()) != 0) {
          norvane_quic_connection_close(runtime_.get(), r.connection_id, kUnexpectedPeerCode, kUnexpectedPeerReason);
        } else if (theirs_) {
          close_duplicate(runtime_, r.connection_id);
        } else {
          theirs_.emplace();
          theirs_->id = r.connection_id;
          theirs_->established = true;
          log("accepted " + connection_name(r.connection_id) + " from the peer");
        }
        return;
      case NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED:
        if (on_ours) {
          ours_->established = true;
          log(connection_name(r.connection_id) + " to the peer established");
        }
        return;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        if (on_theirs) theirs_.reset();
        if (on_ours) on_ours_closed(event);
        return;
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        if (side != nullptr) side->peer_opened_stream = true;
        [[fallthrough]];
      case NORVANE_QUIC_EVENT_STREAM_DATA:
      case NORVANE_QUIC_EVENT_STREAM_CLOSED:
        if (side != nullptr) side->events.push_back(std::move(event));
        return;
      default:
        return;
    }
  }

  // Our attempt ended: a refusal is final, an unanswered attempt is made again while no
  // connection from the peer is there to keep. While a new attempt is under way, the side with
  // the smaller PeerId waits for it: the peer may complete it and keep it.
  void on_ours_closed(const Event& event) {
    const bool was_established = ours_->established;
    ours_.reset();
    if (!was_established && !unanswered(event) && !theirs_)
      throw CliError(kExitConnection, "connection to " + remote_.display() + " failed: " + std::string(event.text()));
    if (!theirs_ && !was_established) start_ours();
  }

  std::optional<KeptConnection> decide() {
    if (prefer_ours_) {
      if (ours_ && ours_->established) return keep(ours_, theirs_, true);
      if (!ours_ && theirs_) return keep(theirs_, ours_, false);
    } else {
      if (theirs_) return keep(theirs_, ours_, false);
      if (ours_ && ours_->established && ours_->peer_opened_stream) return keep(ours_, theirs_, true);
    }
    return std::nullopt;
  }

  KeptConnection keep(std::optional<Side>& kept, std::optional<Side>& other, bool we_are_client) {
    if (other) close_duplicate(runtime_, other->id);
    KeptConnection result{kept->id, we_are_client, std::move(kept->events), Clock::now() - start_};
    const double seconds = std::chrono::duration<double>(result.settle_time).count();
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.3f", seconds);
    log("kept " + connection_name(result.id) + " after " + timing + " s (" +
        (we_are_client ? "ours to the peer" : "the peer's to us") +
        (other ? "; the other one closed as duplicate" : "") + "; " + std::to_string(attempts_) +
        (attempts_ == 1 ? " attempt)" : " attempts)"));
    return result;
  }

  Runtime& runtime_;
  Endpoint& endpoint_;
  const PeerId& peer_;
  const RemoteAddress& remote_;
  const bool prefer_ours_;
  const Clock::time_point start_;
  std::optional<Side> ours_;
  std::optional<Side> theirs_;
  unsigned attempts_ = 0;
};

}  // namespace

bool kept_as_client(const PeerId& client, const PeerId& server) { return client < server; }

KeptConnection rendezvous(Runtime& runtime, Endpoint& endpoint, const PeerId& own, const PeerId& peer,
                          const RemoteAddress& remote) {
  return Settler(runtime, endpoint, own, peer, remote).run();
}

void close_duplicate(Runtime& runtime, std::uint64_t connection) {
  norvane_quic_connection_close(runtime.get(), connection, kDuplicateCode, kDuplicateReason);
}

}  // namespace nqtool
