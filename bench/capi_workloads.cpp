/*
 * Runs four workloads through the C interface, each with a server and a client in forked children.
 * Each function forks the server, reads the port it announces, forks the client with that port,
 * then collects both reports. Inside a child, ServerSide or ClientSide opens its own runtime and
 * endpoint and waits for the connection in its constructor; after that a Poller feeds events to
 * the workload's loop. No function here opens a runtime in the parent, which matters because a
 * fork copies only the calling thread.
 */
#include "capi_workloads.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "datagram_tally.hpp"
#include "measure.hpp"
#include "norvane_quic.h"
#include "udp_reference.hpp"

namespace nq::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWriteSize = 65536;   // one norvane_quic_stream_send call of the bulk sender
constexpr std::size_t kRttMessage = 64;
// Exchanges made before sampling starts; their times are thrown away.
constexpr int kRttWarmup = 200;
constexpr std::size_t kEventDatagram = 16;  // small, so that the host's polling is what limits
// Length of one wait in the echo server; running out only starts the next wait.
constexpr std::int32_t kPollMs = 1000;
constexpr auto kDrain = 300ms;                  // lets queued datagrams go out before the close

// Owns one library runtime and closes it on destruction, hence no copies.
class Runtime {
 public:
  Runtime() {
    if (norvane_quic_runtime_open(&rt_) != NORVANE_QUIC_OK) throw std::runtime_error("norvane_quic_runtime_open failed");
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { norvane_quic_runtime_close(rt_); }

  NorvaneQuicRuntime* get() const noexcept { return rt_; }

  // Only negative statuses throw, so calls whose non-negative result carries an outcome, such as
  // norvane_quic_next_event, can be passed through here too. The buffer starts zeroed, so it reads
  // as an empty string if nothing is written to it.
  void check(std::int32_t status, const char* what) const {
    if (status >= 0) return;
    char message[512] = {};
    norvane_quic_last_error(rt_, message, sizeof message);
    throw std::runtime_error(std::string(what) + " returned " + std::to_string(status) + ": " + message);
  }

 private:
  NorvaneQuicRuntime* rt_ = nullptr;
};

// Each side works out both ids from the shared seeds, so none has to travel over the link.
struct PeerIds {
  std::uint8_t server[NORVANE_QUIC_PEER_ID_LEN];
  std::uint8_t client[NORVANE_QUIC_PEER_ID_LEN];
};

PeerIds peer_ids(const Keys& keys) {
  PeerIds ids{};
  if (norvane_quic_peer_id_from_seed(keys.server_seed.data(), ids.server, nullptr) != 0 ||
      norvane_quic_peer_id_from_seed(keys.client_seed.data(), ids.client, nullptr) != 0)
    throw std::runtime_error("norvane_quic_peer_id_from_seed failed");
  return ids;
}

// The host's view of one event: the record and its payload.
class Poller {
 public:
  explicit Poller(const Runtime& rt) : rt_(rt), payload_(256 * 1024) {}

  // False when no event came within `timeout_ms`.
  bool next(std::int32_t timeout_ms) {
    // Repeats only when the payload did not fit: the buffer grows to the reported length and the
    // call is made again with the full timeout.
    for (;;) {
      std::uint32_t length = 0;
      const std::int32_t status = norvane_quic_next_event(rt_.get(), timeout_ms, &event_, payload_.data(),
                                                          static_cast<std::int32_t>(payload_.size()), &length);
      // Handled ahead of check(), so that a short buffer leads to a retry and not to an exception.
      if (status == NORVANE_QUIC_BUFFER_TOO_SMALL) {
        payload_.resize(length);
        continue;
      }
      rt_.check(status, "norvane_quic_next_event");
      // A close not announced through expect_close() ends the workload, with the event's payload
      // as the reason.
      if (status == NORVANE_QUIC_EVENT_DELIVERED && event_.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED && !closing_)
        throw std::runtime_error("connection closed: " + text());
      return status == NORVANE_QUIC_EVENT_DELIVERED;
    }
  }

  // Takes events until one satisfies `wanted`; throws when none did within `limit`.
  void until(const std::function<bool(const NorvaneQuicEvent&)>& wanted, std::chrono::milliseconds limit) {
    // Waiting in slices of 100 ms lets the deadline be looked at again, so the limit can be
    // overrun by about one slice. Events that do not satisfy `wanted` are dropped, but the
    // predicate sees each one and may add up their payloads, as capi_bulk does. On return the
    // matching event is still the current one.
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(limit.count()) * 1'000'000u;
    while (monotonic_ns() < deadline)
      if (next(100) && wanted(event_)) return;
    throw std::runtime_error("timed out waiting for an event");
  }

  // From now on a connection's end is expected rather than a failure.
  void expect_close() noexcept { closing_ = true; }

  // The record and payload are overwritten by the following next(), so copy whatever is needed
  // beyond it.
  const NorvaneQuicEvent& event() const noexcept { return event_; }
  const std::uint8_t* payload() const noexcept { return payload_.data(); }
  // Cut to the event's own length, since the buffer is usually larger and may hold bytes of
  // earlier events.
  std::string text() const { return std::string(reinterpret_cast<const char*>(payload_.data()), event_.payload_len); }

 private:
  // Borrowed: the Runtime must outlive the Poller.
  const Runtime& rt_;
  NorvaneQuicEvent event_{};
  std::vector<std::uint8_t> payload_;
  bool closing_ = false;
};

// Binds a loopback port picked by the system and allows exactly one peer id. The server passes
// true for `inbound` and wants the port back; the client passes false and a null `port`.
std::uint64_t open_endpoint(const Runtime& rt, const std::array<std::uint8_t, 32>& seed, bool inbound,
                            const std::uint8_t* allowed, std::uint16_t* port) {
  std::uint64_t endpoint = 0;
  rt.check(norvane_quic_endpoint_open(rt.get(), "127.0.0.1:0", seed.data(), inbound, NORVANE_QUIC_TRUST_ALLOW_LIST,
                                      allowed, 1, &endpoint, port, nullptr),
           "norvane_quic_endpoint_open");
  return endpoint;
}

bool is(const NorvaneQuicEvent& e, std::uint32_t kind) { return e.kind == kind; }

// A server endpoint admitting the client's key; announces its port and waits for the connection.
struct ServerSide {
  // Must stay declared before `poller`, which refers to it: members are built in this order and
  // destroyed in reverse.
  Runtime rt;
  PeerIds ids;
  Poller poller{rt};
  std::uint64_t connection = 0;

  ServerSide(const Keys& keys, Link& link, std::chrono::milliseconds limit) : ids(peer_ids(keys)) {
    std::uint16_t port = 0;
    open_endpoint(rt, keys.server_seed, true, ids.client, &port);
    // Sent only after the endpoint is open, because the parent starts the client as soon as it
    // reads this line.
    link.send("port " + std::to_string(port));
    poller.until([](const NorvaneQuicEvent& e) { return is(e, NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED); }, limit);
    connection = poller.event().connection_id;
  }

  // Waits for the client to close, so that nothing this side sent last is cut off.
  void await_close() {
    // Has to come before the wait, or next() would throw on the very event awaited.
    poller.expect_close();
    // A close that fails to come within 5 s is ignored; capi_bulk has taken its CPU figure before
    // calling this.
    try {
      poller.until([](const NorvaneQuicEvent& e) { return is(e, NORVANE_QUIC_EVENT_CONNECTION_CLOSED); }, 5s);
    } catch (const std::exception&) {
    }
  }
};

// A client endpoint connected to the server, which it pins.
struct ClientSide {
  Runtime rt;
  PeerIds ids;
  Poller poller{rt};
  std::uint64_t connection = 0;

  ClientSide(const Keys& keys, std::uint16_t port, std::chrono::milliseconds limit) : ids(peer_ids(keys)) {
    const std::uint64_t endpoint = open_endpoint(rt, keys.client_seed, false, ids.server, nullptr);
    const std::string remote = "127.0.0.1:" + std::to_string(port);
    rt.check(norvane_quic_connection_open(rt.get(), endpoint, remote.c_str(), nullptr, ids.server, &connection),
             "norvane_quic_connection_open");
    // Checks the id as well as the kind, so the constructor returns only once this connection is
    // usable.
    poller.until([&](const NorvaneQuicEvent& e) { return is(e, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) && e.connection_id == connection; },
                 limit);
  }

  // Takes no further events after asking for the close; the runtime itself is closed by its
  // destructor when the child's body returns.
  void close() {
    poller.expect_close();
    norvane_quic_connection_close(rt.get(), connection, 0, "done");
  }

  // Datagrams of `size` bytes fit once path MTU discovery has raised the limit.
  void await_datagram_size(std::size_t size) {
    const std::uint64_t deadline = monotonic_ns() + 3'000'000'000u;
    for (;;) {
      std::int32_t max = 0;
      rt.check(norvane_quic_connection_max_datagram_size(rt.get(), connection, &max), "max_datagram_size");
      if (static_cast<std::size_t>(max) >= size) return;
      if (monotonic_ns() > deadline) throw std::runtime_error("datagram limit stayed at " + std::to_string(max));
      // Serves as the pause between two looks at the limit: it ends after 10 ms or at the next
      // event, which is dropped.
      poller.next(10);
    }
  }

  std::uint64_t open_stream() {
    std::uint64_t stream = 0;
    rt.check(norvane_quic_stream_open(rt.get(), connection, 1, &stream), "norvane_quic_stream_open");
    return stream;
  }
};

// Sends datagrams tagged `tag` for `duration`, `per_ms` each millisecond (0: as fast as the calls
// return), taking the host's events every 64 calls; the count of accepted datagrams.
std::uint64_t send_datagrams_for(ClientSide& client, std::size_t size, std::uint8_t tag,
                                 std::chrono::milliseconds duration, double per_ms) {
  std::vector<std::uint8_t> datagram(size, 0x5a);
  // The first byte carries the tag, so `size` must be at least 1; the rest is filler.
  datagram[0] = tag;
  std::uint64_t sent = 0, calls = 0;
  const std::uint64_t start = monotonic_ns();
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(duration.count()) * 1'000'000u;
  for (std::uint64_t now = start; now < deadline; now = monotonic_ns()) {
    // Compares accepted datagrams with the number due by now. At 20 per ms, 100 are due after 5
    // ms: with 99 sent the loop goes on to send, with 100 it naps and polls instead.
    if (pace(per_ms, start, now, sent)) {
      client.poller.next(0);
      continue;
    }
    // A refused datagram is not counted, so in a paced phase it stays due and another attempt
    // follows in a later round.
    if (norvane_quic_connection_send_datagram(client.rt.get(), client.connection, datagram.data(),
                                              static_cast<std::int32_t>(size)) == NORVANE_QUIC_OK)
      ++sent;
    // With a zero timeout this does not wait, and it takes one event at most.
    if (++calls % 64 == 0) client.poller.next(0);
  }
  return sent;
}

// Tallies datagram events by their first byte until the sender closes or a second passes without
// one.
Tally receive_datagrams(ServerSide& server) {
  // The client's close is the normal end of this loop and must not throw.
  server.poller.expect_close();
  Tally tally;
  for (;;) {
    // The first datagram gets 10 s, because the client may spend up to 3 s waiting for its
    // datagram limit. After that, one second without an event ends the count.
    const bool got = server.poller.next(tally.total() == 0 ? 10'000 : 1000);
    if (!got || is(server.poller.event(), NORVANE_QUIC_EVENT_CONNECTION_CLOSED)) break;
    if (!is(server.poller.event(), NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED)) continue;
    // An empty datagram has no first byte and is counted under tag 0.
    tally.add(server.poller.event().payload_len > 0 ? server.poller.payload()[0] : 0, monotonic_ns());
  }
  // Keeps an empty tally away from the rate calculations, where it would give zero divided by
  // zero.
  if (tally.total() == 0) throw std::runtime_error("no datagram arrived");
  return tally;
}

}  // namespace

Metrics capi_bulk(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  const std::uint64_t bytes = plan.bulk_bytes;
  // The body runs in the forked process while this constructor is still on the stack, so capturing
  // locals by reference works: the child sees its own copy of them.
  Child server("C interface server", [&](Link& link) {
    ServerSide s(keys, link, limit);
    // Taken after the connection stands, which leaves the handshake out of the figure.
    const double cpu = process_cpu_seconds();
    std::uint64_t received = 0;
    s.poller.until(
        [&](const NorvaneQuicEvent& e) {
          if (is(e, NORVANE_QUIC_EVENT_STREAM_DATA)) received += e.payload_len;
          return received >= bytes;
        },
        limit);
    const std::uint8_t ack = 1;
    // The event that completed the count is still current, so its stream id names the stream to
    // answer on. This single byte tells the client that everything has arrived.
    s.rt.check(norvane_quic_stream_send(s.rt.get(), s.poller.event().stream_id, &ack, 1, 1), "stream_send");
    // Read before await_close(), so that waiting for the client is not charged to the transfer.
    const double used = process_cpu_seconds() - cpu;
    s.await_close();
    link.report("server_cpu_s", used);
  });
  // Must come before the client is forked, since the child knows only what was in memory at that
  // moment.
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("C interface client", [&](Link& link) {
    ClientSide c(keys, port, limit);
    const std::vector<std::uint8_t> chunk(kWriteSize, 0x5a);
    const double cpu = process_cpu_seconds();
    const std::uint64_t start = monotonic_ns();
    const std::uint64_t stream = c.open_stream();
    for (std::uint64_t queued = 0; queued < bytes;) {
      // The last chunk is shorter where needed, and it alone is sent with a final argument of 1.
      // For 100000 bytes the chunks are 65536 and 34464.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteSize, bytes - queued));
      const std::int32_t status = norvane_quic_stream_send(c.rt.get(), stream, chunk.data(), static_cast<std::int32_t>(n),
                                                           queued + n == bytes ? 1 : 0);
      // `queued` is left as it is, so the same range is offered again after a wait of at most 1
      // ms.
      if (status == NORVANE_QUIC_ERR_QUEUE_FULL) {
        c.poller.next(1);  // the queue drains as the transport takes the data
        continue;
      }
      c.rt.check(status, "norvane_quic_stream_send");
      queued += n;
    }
    // Queuing the last chunk does not mean it was delivered; the clock stops only when the
    // server's answer is back.
    c.poller.until([&](const NorvaneQuicEvent& e) { return is(e, NORVANE_QUIC_EVENT_STREAM_DATA) && e.stream_id == stream; },
                   limit);
    link.report("seconds", seconds_since(start));
    link.report("client_cpu_s", process_cpu_seconds() - cpu);
    c.close();
  });
  // The client is collected first because the server's body goes on until the client has closed.
  const Metrics c = client.finish(limit);
  const Metrics s = server.finish(limit);
  const double gib = static_cast<double>(bytes) / kGiB;
  // Counts millions of bytes, not bits, per second: 500000000 bytes in 2 s give 250.
  return {{"mbps", static_cast<double>(bytes) / 1e6 / c.at("seconds")},
          {"client_cpu_s_per_gib", c.at("client_cpu_s") / gib},
          {"server_cpu_s_per_gib", s.at("server_cpu_s") / gib}};
}

Metrics capi_datagrams(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("C interface datagram receiver", [&](Link& link) {
    ServerSide s(keys, link, limit);
    receive_datagrams(s).report(link);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("C interface datagram sender", [&](Link& link) {
    ClientSide c(keys, port, limit);
    // Done before the first step, so that no step loses sends to a limit that is still too low.
    c.await_datagram_size(kDatagramSize);
    // Whole milliseconds: 1000 ms over 18 steps gives 55 ms each. The rounded value is what goes
    // out as step_ms, so the rates are later divided by the time really used.
    const auto step = plan.datagram_time / kRateSteps;
    for (int k = 0; k < kRateSteps; ++k)
      link.report(tag_key("sent", step_tag(k)), static_cast<double>(send_datagrams_for(
                                                    c, kDatagramSize, step_tag(k), step, step_rate_per_ms(k))));
    link.report("step_ms", static_cast<double>(step.count()));
    // Runs for the whole datagram_time, not for a step, and a rate of 0 turns pacing off.
    link.report(tag_key("sent", kBlastTag),
                static_cast<double>(send_datagrams_for(c, kDatagramSize, kBlastTag, plan.datagram_time, 0)));
    std::this_thread::sleep_for(kDrain);
    c.close();
  });
  const Metrics c = client.finish(limit);
  const Metrics s = server.finish(limit);
  return datagram_metrics(c, s);
}

Metrics capi_rtt(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("C interface echo server", [&](Link& link) {
    ServerSide s(keys, link, limit);
    s.poller.expect_close();
    while (true) {
      // A quiet second is no reason to stop; only the close event ends the loop.
      if (!s.poller.next(kPollMs)) continue;
      const NorvaneQuicEvent& e = s.poller.event();
      if (is(e, NORVANE_QUIC_EVENT_CONNECTION_CLOSED)) break;
      // Each piece is echoed as it comes, so a message may return in several events. The final
      // argument 0 keeps the stream open for the next exchange.
      if (is(e, NORVANE_QUIC_EVENT_STREAM_DATA) && e.payload_len > 0)
        s.rt.check(norvane_quic_stream_send(s.rt.get(), e.stream_id, s.poller.payload(),
                                            static_cast<std::int32_t>(e.payload_len), 0),
                   "norvane_quic_stream_send");
    }
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("C interface echo client", [&](Link& link) {
    ClientSide c(keys, port, limit);
    const std::uint64_t stream = c.open_stream();
    std::uint8_t message[kRttMessage] = {};
    std::vector<double> samples;
    for (int i = 0; i < kRttWarmup + plan.rtt_exchanges; ++i) {
      const std::uint64_t start = monotonic_ns();
      c.rt.check(norvane_quic_stream_send(c.rt.get(), stream, message, kRttMessage, 0), "norvane_quic_stream_send");
      // Starts from zero each round and counts bytes, not events. Only one message is under way at
      // a time, so no bytes of an earlier one can be mixed in.
      std::size_t back = 0;
      c.poller.until(
          [&](const NorvaneQuicEvent& e) {
            if (is(e, NORVANE_QUIC_EVENT_STREAM_DATA) && e.stream_id == stream) back += e.payload_len;
            return back >= kRttMessage;
          },
          limit);
      // Nanoseconds become microseconds, and the first 200 rounds are skipped.
      if (i >= kRttWarmup) samples.push_back(static_cast<double>(monotonic_ns() - start) / 1e3);
    }
    link.report("rtt_median_us", median(samples));
    link.report("rtt_p99_us", percentile(samples, 0.99));
    c.close();
  });
  Metrics result = client.finish(limit);
  // The echo server reports no figures, but finish() still throws if it failed.
  server.finish(limit);
  return result;
}

Metrics capi_events(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("C interface event counter", [&](Link& link) {
    ServerSide s(keys, link, limit);
    const Tally tally = receive_datagrams(s);
    // The span runs from the first datagram to the last, so the closing second of silence does not
    // lower the rate.
    link.report("events_per_s", static_cast<double>(tally.total()) / tally.seconds());
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("C interface event source", [&](Link&) {
    ClientSide c(keys, port, limit);
    send_datagrams_for(c, kEventDatagram, 0, plan.event_time, 0);
    std::this_thread::sleep_for(kDrain);
    c.close();
  });
  // This client sends no measurements; it is collected so that an error on its side is not missed.
  client.finish(limit);
  return server.finish(limit);
}

}  // namespace nq::bench
