// ping: round-trip times to a pinned peer that echoes (listen --echo), over datagrams or over
// one bidirectional stream, with min, median and 99th percentile.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "connection_end.hpp"
#include "endpoint.hpp"
#include "rtt_stats.hpp"
#include "seed_file.hpp"
#include "stop_signal.hpp"

namespace nqtool {
namespace {

using Clock = std::chrono::steady_clock;

// A reply later than this counts as lost (datagrams) or ends the run (a stream stays in order).
constexpr auto kReplyDeadline = std::chrono::seconds(2);
// Eight bytes of tag followed by eight bytes of sequence number.
constexpr std::size_t kPingSize = 16;
constexpr const char* kClosed = "the peer closed the connection";

// "nqping" and the sequence number, so that a late reply is not mistaken for the current one.
std::array<std::uint8_t, kPingSize> ping_payload(std::uint64_t sequence) {
  std::array<std::uint8_t, kPingSize> payload{'n', 'q', 'p', 'i', 'n', 'g', 0, 0};
  // Writes the number most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so sequence
  // 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) payload[8 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return payload;
}

// The steady clock does not jump when the system time is set, so a sample cannot come out
// negative.
double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Runs one ping at a time on a connection. Both kinds send a payload, then take events from the
// runtime until the reply or the deadline; events that do not match are dropped. The runtime is
// held by reference and must outlive this object, and event_ is overwritten by successive polls.
class Pinger {
 public:
  Pinger(Runtime& runtime, std::uint64_t connection) : runtime_(runtime), connection_(connection) {}

  // One datagram round trip; nullopt when no reply came in time.
  std::optional<double> datagram(std::uint64_t sequence) {
    const auto payload = ping_payload(sequence);
    const auto start = Clock::now();
    const int32_t status =
        norvane_quic_connection_send_datagram(runtime_.get(), connection_, payload.data(), kPingSize);
    if (status != NORVANE_QUIC_OK) throw CliError(kExitFailed, "cannot send a datagram: " + runtime_.last_error());
    // The deadline is tested between polls, so the wait can overrun it by about one poll timeout.
    while (Clock::now() - start < kReplyDeadline) {
      if (!poll()) continue;
      // The size test comes first so that memcmp cannot read past a shorter payload. Comparing the
      // whole payload rejects late replies: if the answer to 3 arrives while 4 is awaited, it
      // differs in the last byte, is dropped, and 3 stays lost.
      if (event_.kind() == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED && event_.payload.size() == kPingSize &&
          std::memcmp(event_.payload.data(), payload.data(), kPingSize) == 0)
        return elapsed_ms(start);
    }
    return std::nullopt;
  }

  // One round trip on `stream`: the echo of all kPingSize bytes.
  double stream(std::uint64_t stream, std::uint64_t sequence) {
    const auto payload = ping_payload(sequence);
    const auto start = Clock::now();
    if (norvane_quic_stream_send(runtime_.get(), stream, payload.data(), kPingSize, 0) != NORVANE_QUIC_OK)
      throw StreamLost("cannot send on the stream: it is closed");
    // A stream keeps no message boundaries, so the echo may come in pieces: 10 bytes and then 6
    // bring the count to 16 and end the wait. Counting is enough because the previous ping's echo
    // was awaited before this one was sent.
    std::size_t echoed = 0;
    while (Clock::now() - start < kReplyDeadline) {
      if (!poll() || event_.record.stream_id != stream) continue;
      if (event_.kind() == NORVANE_QUIC_EVENT_STREAM_CLOSED)
        throw StreamLost("the peer closed the stream (code " + std::to_string(event_.record.code) + ")");
      if (event_.kind() != NORVANE_QUIC_EVENT_STREAM_DATA) continue;
      echoed += event_.payload.size();
      if (echoed >= kPingSize) return elapsed_ms(start);
    }
    // Unlike a lost datagram this ends the run: a late echo would otherwise be counted towards the
    // next ping and make its time too short.
    throw CliError(kExitFailed, "no echo on the stream within 2 s; is the peer listening with --echo?");
  }

 private:
  // Takes one event; a closed connection ends the run.
  bool poll() {
    // Tested before each wait, so a stop request is noticed within about 50 ms even when no events
    // arrive.
    if (stop_requested()) throw CliError(kExitFailed, "interrupted");
    if (!runtime_.next_event(std::chrono::milliseconds(50), event_)) return false;
    if (event_.kind() == NORVANE_QUIC_EVENT_CONNECTION_CLOSED && event_.record.connection_id == connection_)
      throw CliError(kExitConnection, connection_end_text(event_, kClosed));
    return true;
  }

  Runtime& runtime_;
  std::uint64_t connection_;
  Event event_;
};

}  // namespace

int run_ping(const std::vector<std::string>& args) {
  const Args parsed(args, {{"seed", true}, {"peer", true}, {"count", true}, {"stream"}}, 1, 1);
  const RemoteAddress address = resolve_remote(parsed.positional()[0]);
  const PeerId peer = parse_peer_id(parsed.required("peer"));
  const std::uint64_t count = parse_size("count", parsed.value_or("count", "10"));
  // With zero the loop would send nothing and the run would end by blaming the peer for not
  // replying.
  if (count == 0) throw CliError(kExitUsage, "--count must be at least 1");
  const bool over_stream = parsed.has("stream");
  const Identity identity = read_seed_file(parsed.required("seed"));

  install_signal_handlers();
  Runtime runtime;
  EndpointOptions options;
  options.bind = wildcard_bind_for(address);
  Endpoint endpoint(runtime, identity, options);
  const std::uint64_t connection = endpoint.connect_pinned(address, peer);
  std::printf("pinging %s (%s) over %s\n", address.display().c_str(), to_hex(peer).c_str(),
              over_stream ? "a stream" : "datagrams");

  // Stays 0 and unused in datagram mode; otherwise all pings share this one stream.
  std::uint64_t stream = 0;
  if (over_stream && norvane_quic_stream_open(runtime.get(), connection, 1, &stream) != NORVANE_QUIC_OK)
    throw CliError(kExitConnection, "cannot open a stream: the connection is gone");

  Pinger pinger(runtime, connection);
  std::vector<double> samples;
  try {
    // The next ping starts as soon as the last one is answered or given up, so there is no pause
    // between them and at most one is being timed.
    for (std::uint64_t sequence = 1; sequence <= count; ++sequence) {
      const std::optional<double> rtt = over_stream ? pinger.stream(stream, sequence) : pinger.datagram(sequence);
      if (rtt)
        std::printf("seq=%llu time=%.3f ms\n", static_cast<unsigned long long>(sequence), *rtt);
      else
        std::printf("seq=%llu no reply within 2 s\n", static_cast<unsigned long long>(sequence));
      // Shows each result at once even when stdout is a pipe, where output is otherwise held back
      // in a block buffer.
      std::fflush(stdout);
      if (rtt) samples.push_back(*rtt);
    }
  } catch (const StreamLost& lost) {
    std::fflush(stdout);
    report_stream_lost(runtime, connection, lost, kClosed);
  }
  norvane_quic_connection_close(runtime.get(), connection, 0, "ping finished");

  // A sequence number adds at most one sample, so the subtraction cannot wrap: 10 pings with 8
  // samples give 2 lost.
  std::printf("%llu sent, %zu received, %llu lost", static_cast<unsigned long long>(count), samples.size(),
              static_cast<unsigned long long>(count - samples.size()));
  // Ends the unfinished line, then leaves before summarize, which is therefore not called without
  // samples.
  if (samples.empty()) {
    std::printf("\n");
    throw CliError(kExitFailed, "no replies; is the peer listening with --echo?");
  }
  const RttSummary summary = summarize(samples);
  std::printf("; round trip min %.3f ms, median %.3f ms, p99 %.3f ms\n", summary.min_ms, summary.median_ms,
              summary.p99_ms);
  return kExitOk;
}

}  // namespace nqtool
