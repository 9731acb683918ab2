/*
 * Sends a source on one stream while writing the peer's stream to standard output, until the byte
 * counts are confirmed. exchange_both_ways runs the loop: it pumps the Sender, then hands each
 * event to Exchange::handle with the sender's current count, and a true result ends the loop.
 * Events kept from earlier are replayed first, since the peer's stream may have opened among them.
 * A StreamLost thrown on the way is reported in one place.
 */
#include "exchange.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cli_error.hpp"
#include "connection_end.hpp"
#include "fd_io.hpp"
#include "progress.hpp"
#include "sender.hpp"
#include "stop_signal.hpp"

namespace nqtool {
namespace {

constexpr const char* kClosedEarly = "the peer closed the connection before both transfers completed";
constexpr const char* kComplete = "transfer complete";

std::string receipt_for(std::uint64_t bytes) { return "received " + std::to_string(bytes) + " bytes\n"; }

// Tracks two transfers that advance independently: in_, received_, peer_finished_ and
// receipt_sent_ follow the peer's stream, while out_, receipt_ and confirmed_ follow ours. Only
// the order of the two receipts depends on client_.
class Exchange {
 public:
  Exchange(Runtime& runtime, const KeptConnection& kept, std::uint64_t out_stream, Progress& progress)
      : runtime_(runtime), connection_(kept.id), client_(kept.we_are_client), out_(out_stream), progress_(progress) {}

  // Handles one event; true once this side is done. `sent` counts the bytes queued so far,
  // `all_sent` says whether the finish is among them.
  bool handle(const Event& event, std::uint64_t sent, bool all_sent) {
    const NorvaneQuicEvent& r = event.record;
    // Has to come before the filter below, which would ignore the second connection and leave it
    // open.
    if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED && r.connection_id != connection_) {
      close_duplicate(runtime_, r.connection_id);  // a late one of the two
      return false;
    }
    if (r.connection_id != connection_) return false;
    switch (event.kind()) {
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        // Zero means no stream yet, so the first bidirectional stream is taken and later ones are
        // ignored, data included.
        if (in_ == 0 && !event.unidirectional()) in_ = r.stream_id;
        return false;
      case NORVANE_QUIC_EVENT_STREAM_DATA:
        if (r.stream_id == in_) on_peer_data(event);
        if (r.stream_id == out_) on_receipt(event, sent, all_sent);
        // The server gets false here even with both flags set: it ends on the client's close
        // instead.
        return client_ && confirmed_ && receipt_sent_;
      case NORVANE_QUIC_EVENT_STREAM_CLOSED:
        if (r.stream_id == out_ && r.code != 0 && !confirmed_)
          throw StreamLost("the peer aborted our stream (code " + std::to_string(r.code) + ")");
        if (r.stream_id == in_ && r.code != 0 && !peer_finished_)
          throw StreamLost("the peer aborted its stream (code " + std::to_string(r.code) + ")");
        return false;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        // The server sends its receipt only after confirmed_ is set, so receipt_sent_ alone proves
        // that both transfers are complete.
        if (!client_ && receipt_sent_ && r.code == 0) return true;
        throw CliError(kExitConnection, connection_end_text(event, kClosedEarly));
      default:
        return false;
    }
  }

  std::uint64_t received() const { return received_; }

 private:
  void on_peer_data(const Event& event) {
    progress_.clear();
    write_all(STDOUT_FILENO, event.payload, "standard output");
    received_ += event.payload.size();
    if (!event.fin()) return;
    peer_finished_ = true;
    // A server not yet confirmed holds its receipt back, and on_receipt sends it later. Whichever
    // of the two conditions comes second triggers the sending, so it happens once in either order.
    if (client_ || confirmed_) send_receipt();
  }

  void on_receipt(const Event& event, std::uint64_t sent, bool all_sent) {
    receipt_.append(event.text());
    if (!event.fin()) return;
    // Checked before the comparison, because `sent` still grows until the finish is queued. The
    // text must then match exactly: 1500 bytes sent need "received 1500 bytes" and its newline.
    if (!all_sent) throw CliError(kExitFailed, "the peer finished its receipt before everything was sent");
    if (receipt_ != receipt_for(sent))
      throw CliError(kExitFailed, "the peer's receipt does not match the " + std::to_string(sent) + " bytes sent");
    confirmed_ = true;
    if (!client_ && peer_finished_) send_receipt();
  }

  void send_receipt() {
    const std::string text = receipt_for(received_);
    if (norvane_quic_stream_send(runtime_.get(), in_, reinterpret_cast<const std::uint8_t*>(text.data()),
                                 static_cast<int32_t>(text.size()), 1) != NORVANE_QUIC_OK)
      throw StreamLost("cannot send the receipt: the peer's stream is gone");
    receipt_sent_ = true;
  }

  Runtime& runtime_;
  std::uint64_t connection_;
  bool client_;
  std::uint64_t out_;
  Progress& progress_;
  std::uint64_t in_ = 0;  // the peer's stream, once it opened it
  std::uint64_t received_ = 0;
  bool peer_finished_ = false;
  bool receipt_sent_ = false;
  std::string receipt_;  // the peer's receipt for our stream, so far
  bool confirmed_ = false;
};

}  // namespace

void exchange_both_ways(Runtime& runtime, KeptConnection& kept, Source& source) {
  std::uint64_t stream = 0;
  if (norvane_quic_stream_open(runtime.get(), kept.id, 1, &stream) != NORVANE_QUIC_OK)
    throw CliError(kExitConnection, "cannot open a stream: the connection is gone");
  Sender sender(runtime, stream, source);
  Progress progress("sent", source.size());
  Exchange exchange(runtime, kept, stream, progress);
  try {
    bool done = false;
    for (const Event& event : kept.events)
      if (!done) done = exchange.handle(event, sender.queued_bytes(), sender.done());
    kept.events.clear();
    Event event;
    while (!done) {
      if (stop_requested()) {
        norvane_quic_connection_close(runtime.get(), kept.id, 0, "interrupted");
        throw CliError(kExitFailed, "interrupted");
      }
      if (!sender.done()) sender.pump();
      const bool more_now = !sender.done() && !sender.queue_full() && !sender.awaiting_input();
      // No wait while the sender can queue more, 5 ms when its queue is full or input is pending,
      // so that pump() is soon tried again, and 200 ms once all is sent, which bounds how late a
      // stop request is noticed.
      auto wait = std::chrono::milliseconds(more_now ? 0 : sender.done() ? 200 : 5);
      while (!done && runtime.next_event(wait, event)) {
        done = exchange.handle(event, sender.queued_bytes(), sender.done());
        // After the first event the rest are drained without waiting.
        wait = std::chrono::milliseconds(0);
      }
      progress.update(sender.queued_bytes());
    }
  } catch (const StreamLost& lost) {
    progress.clear();
    report_stream_lost(runtime, kept.id, lost, kClosedEarly);
  }
  progress.finish(sender.queued_bytes());
  std::fprintf(stderr, "the peer received %llu bytes; received %llu bytes from the peer\n",
               static_cast<unsigned long long>(sender.queued_bytes()),
               static_cast<unsigned long long>(exchange.received()));
  if (kept.we_are_client) norvane_quic_connection_close(runtime.get(), kept.id, 0, kComplete);
}

}  // namespace nqtool
