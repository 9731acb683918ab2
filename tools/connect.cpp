// connect: sends standard input or a file to a pinned peer on one stream and prints what comes
// back. The transfer is complete when the peer confirms it: on a bidirectional stream by
// finishing its side (after a receipt or the echo), on a unidirectional one with a receipt on a
// stream of its own, since the sender cannot otherwise know that the bytes arrived.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "endpoint.hpp"
#include "fd_io.hpp"
#include "progress.hpp"
#include "seed_file.hpp"
#include "sender.hpp"
#include "stop_signal.hpp"

namespace nqtool {
namespace {

// With nothing at all happening for this long, the peer is taken to have stopped answering.
constexpr auto kStallLimit = std::chrono::seconds(30);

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
        if (unidirectional_) receipt_.append(event.text());
        if (!event.fin()) return false;
        if (!all_sent) throw CliError(kExitFailed, "the peer finished its reply before everything was sent");
        check_receipt(sent);
        return true;
      case NORVANE_QUIC_EVENT_STREAM_CLOSED:
        if (r.stream_id == stream_ && r.code != 0)
          throw CliError(kExitConnection, "the peer aborted the stream (code " + std::to_string(r.code) + ")");
        return false;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        throw CliError(kExitConnection, "the peer closed the connection before the transfer completed: code " +
                                            std::to_string(r.code) + ", reason \"" + std::string(event.text()) + "\"");
      default:
        return false;
    }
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
};

}  // namespace

int run_connect(const std::vector<std::string>& args) {
  const Args parsed(args, {{"seed", true}, {"peer", true}, {"file", true}, {"uni"}}, 1, 1);
  const std::string& address = parsed.positional()[0];
  const PeerId peer = parse_peer_id(parsed.required("peer"));
  const bool unidirectional = parsed.has("uni");
  FdSource source(parsed.value_or("file", "-"));
  const Identity identity = read_seed_file(parsed.required("seed"));

  install_signal_handlers();
  Runtime runtime;
  EndpointOptions options;
  options.bind = wildcard_bind_for(address);
  Endpoint endpoint(runtime, identity, options);
  const std::uint64_t connection = endpoint.connect_pinned(address, peer);
  std::fprintf(stderr, "connected to %s, peer verified as %s\n", address.c_str(), to_hex(peer).c_str());

  std::uint64_t stream = 0;
  if (norvane_quic_stream_open(runtime.get(), connection, unidirectional ? 0 : 1, &stream) != NORVANE_QUIC_OK)
    throw CliError(kExitConnection, "cannot open a stream: the connection is gone");
  Sender sender(runtime, stream, source);
  Progress progress("sent", source.size());
  Transfer transfer(connection, stream, unidirectional, progress);

  Event event;
  auto last_activity = std::chrono::steady_clock::now();
  bool complete = false;
  while (!complete) {
    if (stop_requested()) {
      norvane_quic_connection_close(runtime.get(), connection, 0, "interrupted");
      throw CliError(kExitFailed, "interrupted");
    }
    const std::uint64_t before = sender.queued_bytes();
    if (!sender.done()) sender.pump();
    // Poll without waiting while there is more to queue; otherwise wait briefly for news.
    const bool more_now = !sender.done() && !sender.queue_full() && !sender.awaiting_input();
    const auto wait = std::chrono::milliseconds(more_now ? 0 : sender.done() ? 200 : 5);
    const bool got = runtime.next_event(wait, event);
    if (got) complete = transfer.handle(event, sender.queued_bytes(), sender.done());
    progress.update(sender.queued_bytes());

    // Waiting for a person to type is not a stall; waiting for the peer or the transport is.
    const auto now = std::chrono::steady_clock::now();
    if (got || sender.queued_bytes() != before || sender.awaiting_input()) last_activity = now;
    if (now - last_activity > kStallLimit) {
      norvane_quic_connection_close(runtime.get(), connection, 0, "stalled");
      throw CliError(kExitFailed, "the transfer stalled: nothing happened for 30 s");
    }
  }
  progress.finish(sender.queued_bytes());
  norvane_quic_connection_close(runtime.get(), connection, 0, "transfer complete");
  return kExitOk;
}

}  // namespace nqtool
