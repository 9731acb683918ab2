// connect: sends standard input or a file to a pinned peer on one stream and prints what comes
// back. The transfer is complete when the peer confirms it: on a bidirectional stream by
// finishing its side (after a receipt or the echo), on a unidirectional one with a receipt on a
// stream of its own, since the sender cannot otherwise know that the bytes arrived.
//
// It waits as long as the connection lives: the peer's reading is not visible from here, only its
// confirmation is, and a peer that stops answering is ended by the library's idle timeout.
//
// With --accept, the endpoint also accepts the peer, which connects to us at the same time: the
// way through two NATs (rendezvous.hpp); the transfer then goes both ways (exchange.hpp).
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "connection_end.hpp"
#include "endpoint.hpp"
#include "exchange.hpp"
#include "fd_io.hpp"
#include "progress.hpp"
#include "rendezvous.hpp"
#include "seed_file.hpp"
#include "sender.hpp"
#include "stop_signal.hpp"

namespace nqtool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClosedEarly = "the peer closed the connection before the transfer completed";

// A peer that sends back what it receives (listen --echo) keeps what we have not read yet, and
// only up to a bound. Once replies come while we are still sending, stay at most kEchoWindow
// ahead of them; a peer whose replies then stop for kEchoPatience is no echo and is not paced.
constexpr std::uint64_t kEchoWindow = 8 * 1024 * 1024;
constexpr auto kEchoPatience = std::chrono::seconds(2);
constexpr std::uint64_t kNoLimit = UINT64_MAX;

class Transfer {
 public:
  Transfer(std::uint64_t connection, std::uint64_t stream, bool unidirectional, Progress& progress)
      : connection_(connection), stream_(stream), unidirectional_(unidirectional), progress_(progress) {}

  // Handles one event; true once the peer has confirmed the whole transfer. `sent` counts the
  // bytes queued so far, `all_sent` says whether the finish is among them.
  bool handle(const Event& event, std::uint64_t sent, bool all_sent) {
    const NorvaneQuicEvent& r = event.record;
    if (r.connection_id != connection_) return false;
    switch (event.kind()) {
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        if (unidirectional_ && event.unidirectional() && receipt_stream_ == 0) receipt_stream_ = r.stream_id;
        return false;
      case NORVANE_QUIC_EVENT_STREAM_DATA:
        if (r.stream_id != reply_stream()) return false;
        progress_.clear();
        write_all(STDOUT_FILENO, event.payload, "standard output");
        replied_ += event.payload.size();
        last_reply_ = Clock::now();
        if (unidirectional_) receipt_.append(event.text());
        if (!event.fin()) return false;
        if (!all_sent) throw CliError(kExitFailed, "the peer finished its reply before everything was sent");
        check_receipt(sent);
        return true;
      case NORVANE_QUIC_EVENT_STREAM_CLOSED:
        if (r.stream_id == stream_ && r.code != 0)
          throw StreamLost("the peer aborted the stream (code " + std::to_string(r.code) + ")");
        return false;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        throw CliError(kExitConnection, connection_end_text(event, kClosedEarly));
      default:
        return false;
    }
  }

  // How many bytes in all may be queued, with `queued` queued so far.
  std::uint64_t send_limit(std::uint64_t queued) {
    if (unidirectional_ || replied_ == 0 || unpaced_) return kNoLimit;
    const std::uint64_t limit = replied_ + kEchoWindow;
    if (queued >= limit && Clock::now() - last_reply_ > kEchoPatience) {
      unpaced_ = true;
      return kNoLimit;
    }
    return limit;
  }

 private:
  std::uint64_t reply_stream() const { return unidirectional_ ? receipt_stream_ : stream_; }

  // A receipt of a unidirectional transfer must count every byte sent.
  void check_receipt(std::uint64_t sent) const {
    if (!unidirectional_) return;
    const std::string expected = "received " + std::to_string(sent) + " bytes\n";
    if (receipt_ != expected)
      throw CliError(kExitFailed, "the peer's receipt does not match the " + std::to_string(sent) + " bytes sent");
  }

  std::uint64_t connection_;
  std::uint64_t stream_;
  bool unidirectional_;
  Progress& progress_;
  std::uint64_t receipt_stream_ = 0;
  std::string receipt_;
  std::uint64_t replied_ = 0;  // bytes of the reply so far
  Clock::time_point last_reply_;
  bool unpaced_ = false;
};

}  // namespace

int run_connect(const std::vector<std::string>& args) {
  const Args parsed(args, {{"seed", true}, {"peer", true}, {"file", true}, {"uni"}, {"bind", true}, {"accept"}}, 1,
                    1);
  const RemoteAddress address = resolve_remote(parsed.positional()[0]);
  const PeerId peer = parse_peer_id(parsed.required("peer"));
  const bool unidirectional = parsed.has("uni");
  const bool accept = parsed.has("accept");
  if (accept && !parsed.has("bind")) throw CliError(kExitUsage, "--accept needs --bind: the peer connects to its port");
  if (accept && unidirectional) throw CliError(kExitUsage, "--uni cannot be combined with --accept");
  FdSource source(parsed.value_or("file", "-"));
  const Identity identity = read_seed_file(parsed.required("seed"));

  install_signal_handlers();
  Runtime runtime;
  EndpointOptions options;
  options.bind = parsed.value_or("bind", wildcard_bind_for(address));
  if (accept) {
    options.accept_inbound = true;
    options.allowed.push_back(peer);
  }
  Endpoint endpoint(runtime, identity, options);
  if (accept) {
    std::fprintf(stderr, "listening on port %u as %s, connecting to %s\n", endpoint.port(),
                 to_hex(identity.peer_id()).c_str(), address.display().c_str());
    KeptConnection kept = rendezvous(runtime, endpoint, identity.peer_id(), peer, address);
    std::fprintf(stderr, "connected to %s, peer verified as %s\n", address.display().c_str(), to_hex(peer).c_str());
    exchange_both_ways(runtime, kept, source);
    return kExitOk;
  }
  const std::uint64_t connection = endpoint.connect_pinned(address, peer);
  std::fprintf(stderr, "connected to %s, peer verified as %s\n", address.display().c_str(), to_hex(peer).c_str());

  std::uint64_t stream = 0;
  if (norvane_quic_stream_open(runtime.get(), connection, unidirectional ? 0 : 1, &stream) != NORVANE_QUIC_OK)
    throw CliError(kExitConnection, "cannot open a stream: the connection is gone");
  Sender sender(runtime, stream, source);
  Progress progress("sent", source.size());
  Transfer transfer(connection, stream, unidirectional, progress);

  try {
    Event event;
    bool complete = false;
    while (!complete) {
      if (stop_requested()) {
        norvane_quic_connection_close(runtime.get(), connection, 0, "interrupted");
        throw CliError(kExitFailed, "interrupted");
      }
      const std::uint64_t limit = transfer.send_limit(sender.queued_bytes());
      if (!sender.done()) sender.pump(limit);
      // Poll without waiting while there is more to queue; otherwise wait briefly for news. What
      // has arrived is taken before more is queued, as an echo needs its reply to be read.
      const bool more_now = !sender.done() && !sender.queue_full() && !sender.awaiting_input() &&
                            sender.queued_bytes() < limit;
      auto wait = std::chrono::milliseconds(more_now ? 0 : sender.done() ? 200 : 5);
      while (!complete && runtime.next_event(wait, event)) {
        complete = transfer.handle(event, sender.queued_bytes(), sender.done());
        wait = std::chrono::milliseconds(0);
      }
      progress.update(sender.queued_bytes());
    }
  } catch (const StreamLost& lost) {
    progress.clear();
    report_stream_lost(runtime, connection, lost, kClosedEarly);
  }
  progress.finish(sender.queued_bytes());
  norvane_quic_connection_close(runtime.get(), connection, 0, "transfer complete");
  return kExitOk;
}

}  // namespace nqtool
