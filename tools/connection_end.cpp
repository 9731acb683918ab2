/*
 * Turns a lost stream or a closed connection into the error the user sees: after a stream fails,
 * events are drained for the connection's own close, whose code and reason replace the stream's
 * message if it arrives in time.
 */
#include "connection_end.hpp"

namespace nqtool {
namespace {

// The reason the library gives a connection that ended by its idle timeout.
constexpr std::string_view kTimedOutReason = "timed out";

}  // namespace

// Code and reason must both match; code 1 with another reason is reported with its code and text.
bool is_idle_timeout(const Event& closed) { return closed.record.code == 1 && closed.text() == kTimedOutReason; }

std::string connection_end_text(const Event& closed, const std::string& otherwise) {
  if (is_idle_timeout(closed))
    return "the peer stopped answering: nothing received for " + std::to_string(kIdleTimeout.count()) + " s";
  return otherwise + ": code " + std::to_string(closed.record.code) + ", reason \"" + std::string(closed.text()) +
         "\"";
}

std::optional<Event> await_connection_end(Runtime& runtime, std::uint64_t connection,
                                          std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Event event;
  for (;;) {
    // Recomputed each round so that dropped events cannot stretch the wait: 1500 ms into a 2 s
    // grace, the next poll gets at most 500 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!runtime.next_event(left, event)) continue;
    if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_CLOSED && event.record.connection_id == connection)
      return event;
  }
}

void report_stream_lost(Runtime& runtime, std::uint64_t connection, const StreamLost& lost,
                        const std::string& otherwise) {
  if (const auto closed = await_connection_end(runtime, connection))
    throw CliError(kExitConnection, connection_end_text(*closed, otherwise));
  throw lost;
}

}  // namespace nqtool
