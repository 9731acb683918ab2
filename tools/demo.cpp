// demo: two peers in this one process, each with its own runtime, on loopback. A pinned
// handshake, a datagram each way, a stream echo, a large checked transfer with its throughput,
// and a close with a code and a reason that the other side receives.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "endpoint.hpp"
#include "progress.hpp"
#include "sender.hpp"

namespace nqtool {
namespace {

using Clock = std::chrono::steady_clock;

// Used in two ways: wait_for gives a whole wait this long, while bulk_transfer allows this long
// without progress, so a large transfer may take longer in total.
constexpr auto kStepDeadline = std::chrono::seconds(20);
constexpr std::uint64_t kCloseCode = 42;
constexpr const char* kCloseReason = "demo finished";

// One side of the demo. Its runtime must outlive any endpoint opened on it, because closing the
// endpoint still calls into that runtime.
struct Peer {
  const char* name;
  Identity identity = Identity::generate();
  Runtime runtime;
  std::uint64_t connection = 0;

  explicit Peer(const char* peer_name) : name(peer_name) {}

  // Polls until `wanted` accepts an event; a ConnectionClosed that nobody asked for ends the demo.
  Event wait_for(const std::function<bool(const Event&)>& wanted, const char* what) {
    const auto deadline = Clock::now() + kStepDeadline;
    Event event;
    while (Clock::now() < deadline) {
      // Polling in slices of 100 ms lets the loop recheck the deadline even when no event arrives.
      if (!runtime.next_event(std::chrono::milliseconds(100), event)) continue;
      // The caller's test comes before the close check, so the last step of run can wait for
      // ConnectionClosed itself without it being taken for a failure. An event that neither test
      // matches is dropped, so waits must follow the order in which events arrive.
      if (wanted(event)) return event;
      if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_CLOSED)
        throw CliError(kExitConnection, std::string(name) + ": connection closed early: " + std::string(event.text()));
    }
    throw CliError(kExitFailed, std::string(name) + ": timed out waiting for " + what);
  }

  // Matches on the kind alone, without looking at connection or stream ids. That is enough here
  // because each peer has a single connection and the steps use their streams one after the other.
  Event wait_for_kind(std::uint32_t kind, const char* what) {
    return wait_for([kind](const Event& event) { return event.kind() == kind; }, what);
  }
};

void send_datagram(Peer& from, const std::string& text) {
  if (norvane_quic_connection_send_datagram(from.runtime.get(), from.connection,
                                            reinterpret_cast<const std::uint8_t*>(text.data()),
                                            static_cast<int32_t>(text.size())) != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, std::string(from.name) + ": cannot send a datagram: " + from.runtime.last_error());
}

// B writes a greeting on a bidirectional stream; A sends each chunk back; B checks the echo.
void stream_echo(Peer& a, Peer& b) {
  const std::string greeting = "hello over a verified stream";
  std::uint64_t stream = 0;
  // The 1 passed to the open makes the stream bidirectional, which the echo needs. The final 1 of
  // the send finishes B's side along with the greeting; without it A would never see fin and its
  // loop would run into the deadline.
  if (norvane_quic_stream_open(b.runtime.get(), b.connection, 1, &stream) != NORVANE_QUIC_OK ||
      norvane_quic_stream_send(b.runtime.get(), stream, reinterpret_cast<const std::uint8_t*>(greeting.data()),
                               static_cast<int32_t>(greeting.size()), 1) != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, "B: cannot write on a stream");
  // A takes the stream id from its own event, as it acts through its own runtime.
  const std::uint64_t echo = a.wait_for_kind(NORVANE_QUIC_EVENT_STREAM_OPENED, "the stream").record.stream_id;
  for (bool fin = false; !fin;) {
    const Event data = a.wait_for_kind(NORVANE_QUIC_EVENT_STREAM_DATA, "stream data");
    fin = data.fin();
    // The finish is passed on with the last chunk, so B's reading loop ends exactly when A's does.
    if (norvane_quic_stream_send(a.runtime.get(), echo, data.payload.data(), static_cast<int32_t>(data.payload.size()),
                                 fin ? 1 : 0) != NORVANE_QUIC_OK)
      throw CliError(kExitFailed, "A: cannot echo");
  }
  std::string echoed;
  for (bool fin = false; !fin;) {
    const Event data = b.wait_for_kind(NORVANE_QUIC_EVENT_STREAM_DATA, "the echo");
    // The echo may come back in several pieces, so they are joined and compared as a whole only
    // after fin.
    echoed.append(data.text());
    fin = data.fin();
  }
  if (echoed != greeting) throw CliError(kExitFailed, "B: the echo differs from what was sent");
  std::printf("B: stream echo of %zu bytes came back intact\n", echoed.size());
}

// B sends `size` pattern bytes on a unidirectional stream; A checks every byte as it arrives.
void bulk_transfer(Peer& a, Peer& b, std::uint64_t size) {
  // Both peers are driven from this one thread, so each round queues some of B's bytes, takes B's
  // events and then takes at most one of A's. Blocking on either side would hold up the other.
  std::uint64_t stream = 0;
  if (norvane_quic_stream_open(b.runtime.get(), b.connection, 0, &stream) != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, "B: cannot open a stream");
  PatternSource source(size);
  Sender sender(b.runtime, stream, source);
  Progress progress("A: received", size);
  std::uint64_t received = 0;
  auto last_activity = Clock::now();
  Event event;
  for (bool fin = false; !fin;) {
    // Neither counter ever decreases, so a changed sum at the end of the round means that B queued
    // something or A received something.
    const std::uint64_t before = sender.queued_bytes() + received;
    if (!sender.done()) sender.pump();
    // B's events are taken without waiting and dropped, except that a close ends the transfer at
    // once instead of showing up later as a stall.
    while (b.runtime.next_event(std::chrono::milliseconds(0), event)) {
      if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) throw CliError(kExitConnection, "B: connection lost");
    }
    // While B can still queue bytes, A is polled without waiting. Once the queue is full or
    // everything is queued, a wait of up to 5 ms keeps the loop from spinning.
    const bool more_now = !sender.done() && !sender.queue_full();
    if (a.runtime.next_event(std::chrono::milliseconds(more_now ? 0 : 5), event)) {
      if (event.kind() == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) throw CliError(kExitConnection, "A: connection lost");
      if (event.kind() == NORVANE_QUIC_EVENT_STREAM_DATA) {
        for (std::size_t i = 0; i < event.payload.size(); ++i)
          if (event.payload[i] != PatternSource::byte_at(received + i))
            throw CliError(kExitFailed, "A: byte " + std::to_string(received + i) + " differs from what B sent");
        received += event.payload.size();
        fin = event.fin();
      }
    }
    progress.update(received);
    if (sender.queued_bytes() + received != before) last_activity = Clock::now();
    if (Clock::now() - last_activity > kStepDeadline) throw CliError(kExitFailed, "the transfer stalled");
  }
  // The bytes can all match and still be too few, if fin came early; the total catches that.
  if (received != size) throw CliError(kExitFailed, "A: received " + std::to_string(received) + " bytes");
  const double seconds = progress.seconds();
  progress.finish(received);
  std::printf("A: received %s on a unidirectional stream in %.2f s (%s/s), every byte checked\n",
              format_bytes(static_cast<double>(size)).c_str(), seconds,
              format_bytes(Progress::rate(size, seconds)).c_str());
}

void run(Peer& a, Peer& b, std::uint64_t size) {
  // A listens and trusts nobody yet; B trusts only A. A then admits B by its PeerId.
  EndpointOptions a_options;
  // Port 0 lets the system pick a free port; the endpoint's port() then tells B where to connect.
  a_options.bind = "127.0.0.1:0";
  a_options.accept_inbound = true;
  Endpoint a_endpoint(a.runtime, a.identity, a_options);
  std::printf("A: listening on 127.0.0.1:%u as %s\n", a_endpoint.port(), to_hex(a.identity.peer_id()).c_str());
  EndpointOptions b_options;
  b_options.bind = "127.0.0.1:0";
  b_options.allowed.push_back(a.identity.peer_id());
  Endpoint b_endpoint(b.runtime, b.identity, b_options);
  // Must come before B connects: A's allow list is empty until now, so the handshake would be
  // refused.
  a_endpoint.allow(b.identity.peer_id());
  std::printf("A: admits B by its PeerId %s\n", to_hex(b.identity.peer_id()).c_str());

  // Blocks until B's handshake is decided. A's accepted event stays queued in A's runtime
  // meanwhile and is collected just below.
  b.connection = b_endpoint.connect_pinned(resolve_remote("127.0.0.1:" + std::to_string(a_endpoint.port())),
                                           a.identity.peer_id());
  std::printf("B: connected, peer verified as %s\n", to_hex(a.identity.peer_id()).c_str());
  const Event accepted = a.wait_for_kind(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, "the connection");
  // A's sends need the connection id from A's own runtime, not the one B was given.
  a.connection = accepted.record.connection_id;
  std::printf("A: accepted %s (key %zu bytes)\n", to_hex(accepted.record.peer_id).c_str(), accepted.payload.size());

  int32_t limit = 0;
  norvane_quic_connection_max_datagram_size(b.runtime.get(), b.connection, &limit);
  send_datagram(b, "ping from B");
  // The wait happens while the arguments are evaluated, so the line appears only once the datagram
  // is there. QUIC does not retransmit datagrams: a lost one ends in the wait's timeout.
  std::printf("A: datagram \"%s\" (limit %d bytes)\n",
              std::string(a.wait_for_kind(NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, "a datagram").text()).c_str(), limit);
  send_datagram(a, "pong from A");
  std::printf("B: datagram \"%s\"\n",
              std::string(b.wait_for_kind(NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED, "a datagram").text()).c_str());

  stream_echo(a, b);
  bulk_transfer(a, b, size);

  // B may close now because bulk_transfer returned only after A had the finish and the full count;
  // an earlier close could cut off data still on its way.
  norvane_quic_connection_close(b.runtime.get(), b.connection, kCloseCode, kCloseReason);
  std::printf("B: closed the connection with code %llu, reason \"%s\"\n", static_cast<unsigned long long>(kCloseCode),
              kCloseReason);
  const Event closed = a.wait_for_kind(NORVANE_QUIC_EVENT_CONNECTION_CLOSED, "the close");
  std::printf("A: connection closed by the peer: code %llu, reason \"%s\"\n",
              static_cast<unsigned long long>(closed.record.code), std::string(closed.text()).c_str());
  if (closed.record.code != kCloseCode || closed.text() != kCloseReason)
    throw CliError(kExitFailed, "A: the close code or reason differs from what B sent");
}

}  // namespace

int run_demo(const std::vector<std::string>& args) {
  const Args parsed(args, {{"bytes", true}}, 0, 0);
  const std::uint64_t size = parse_size("bytes", parsed.value_or("bytes", "64M"));
  // The peers live here rather than in run, whose endpoints are therefore closed before the
  // runtimes go away, also when a step throws.
  Peer a("A"), b("B");
  run(a, b, size);
  std::printf("demo complete\n");
  return kExitOk;
}

}  // namespace nqtool
