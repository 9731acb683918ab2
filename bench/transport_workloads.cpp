/*
 * Measures the QUIC transport on loopback: bulk throughput, datagram delivery, handshake rate,
 * round-trip time idle and under load, and memory per idle connection. Each workload runs its
 * server and its client in two Child objects. The server binds first and sends its port over its
 * Link; the caller reads it with receive_port and only then creates the client. Within a Child, a
 * Side owns the runtime and the endpoints, and plain code starts coroutines there and blocks on
 * them through Task with a time limit. Both ends report named numbers, which the caller collects
 * with finish, client first, and returns as Metrics.
 */
#include "transport_workloads.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/async_runtime.hpp"
#include "async/waker.hpp"
#include "child.hpp"
#include "datagram_tally.hpp"
#include "measure.hpp"
#include "task.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "udp_reference.hpp"

namespace nq::bench {
namespace {

using namespace std::chrono_literals;
using transport::QuicConnection;
using transport::QuicEndpoint;
using transport::ReadResult;
using transport::RecvStream;
using transport::SendStream;
using transport::SharedBytes;

constexpr std::size_t kWriteChunk = 1 << 20;  // one write_all of the bulk sender, shared, never copied
// The most one read of read_to_end can take; that buffer is allocated once and overwritten by
// every read.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kRttMessage = 64;
// Exchanges made before the first sample, so that the start of a connection does not show in the
// percentiles.
constexpr int kRttWarmup = 200;
constexpr int kConnectWave = 50;  // idle connections opened at once
// The first byte of a round-trip workload's stream says what the server does with the rest.
constexpr std::uint8_t kEchoRole = 'E', kSinkRole = 'S';
// Fewer than kRttWarmup because the loaded run ends by time: its deadline is set before these
// exchanges start, so each of them takes time away from the samples.
constexpr int kLoadedRttWarmup = 20;
constexpr auto kLoadWarmup = 200ms;  // the bulk transfer reaches its pace before round trips are timed

// The coroutines below use plain statements only: GCC 12 miscompiles structured bindings and
// co_await inside a larger expression (a condition, a call's argument) in coroutines.

asio::ip::udp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Unwraps a Result or throws its error with `what` in front, as in "bind: ...". The Result is
// taken by value so that the value can be moved out of it, which also suits types that cannot be
// copied.
template <class T>
T take_result(Result<T> result, const char* what) {
  if (!result.ok()) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(result).value();
}

// The bytes sit behind a shared pointer to const, so one buffer can be handed to many writes, as
// the bulk senders do with their chunk.
SharedBytes shared(std::size_t size, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

// Turns a false result into an exception, so that callers need no check after each write. `send`
// is a reference: the stream has to outlive the awaited call, which holds here because callers
// keep it in their own coroutine frame or block until the write is done.
asio::awaitable<void> write_all(SendStream& send, SharedBytes data) {
  const bool written = co_await send.write_all(std::move(data));
  if (!written) throw std::runtime_error("stream write failed");
}

// Reads exactly out.size() bytes.
asio::awaitable<void> read_exact(RecvStream& recv, std::span<std::uint8_t> out) {
  // One read may bring less than was asked for. A 64-byte reply that arrives as 40 and 24 bytes
  // takes two turns, with `out` shrinking to 24 and then to 0. An empty span returns without
  // reading.
  while (!out.empty()) {
    const ReadResult r = co_await recv.read(out);
    // A regular end of the stream is an error here too, since `out` is not yet full.
    if (r.kind != ReadResult::Kind::Data) throw std::runtime_error("stream ended early");
    out = out.subspan(r.bytes);
  }
}

// Reads to the end of the stream; the byte count.
asio::awaitable<std::uint64_t> read_to_end(RecvStream& recv) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    const ReadResult r = co_await recv.read(buffer);
    // Fin is the one normal way out; any other kind that is not Data throws, so a broken transfer
    // cannot pass for a short one.
    if (r.kind == ReadResult::Kind::Fin) co_return total;
    if (r.kind != ReadResult::Kind::Data) throw std::runtime_error("stream ended abnormally");
    total += r.bytes;
  }
}

// One side's scheduler: an io_context run by as many threads as the library's runtime has, and
// one endpoint on 127.0.0.1. The endpoint goes before the runtime.
struct Side {
  std::unique_ptr<async::AsyncRuntime> runtime;
  std::deque<QuicEndpoint> endpoints;  // stable references as endpoints are added

  Side(std::size_t threads, const char* name) : runtime(async::AsyncRuntime::start(threads, name)) {}
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  // The order matters: the endpoints were bound to the runtime's context, so they are closed and
  // destroyed while it still exists, and only then is the runtime shut down.
  ~Side() {
    for (auto& e : endpoints) e.close(0, "done");
    endpoints.clear();
    runtime->shutdown(5000ms);
  }

  // Binds to port 0, so the system picks a free port, which port() then reads back. The reference
  // stays valid when more endpoints are added, because push_back on a deque does not move its
  // elements.
  QuicEndpoint& server(const Keys& keys) {
    endpoints.push_back(take_result(QuicEndpoint::bind_dual(runtime->context(), loopback(0), keys.server(),
                                                           keys.server_policy(), keys.client_policy(), QuicConfig{}),
                                    "bind"));
    return endpoints.back();
  }
  // Each call adds another endpoint with a port of its own; the handshake workload calls it once
  // per client.
  QuicEndpoint& client(const Keys& keys) {
    endpoints.push_back(take_result(
        QuicEndpoint::bind_client(runtime->context(), loopback(0), keys.client(), keys.client_policy(), QuicConfig{}),
        "bind"));
    return endpoints.back();
  }
  // Reads the first endpoint, so server() or client() must have been called before.
  std::uint16_t port() const { return take_result(endpoints.front().local_addr(), "local address").port(); }

  // Blocks the calling thread until the task is done or get gives up at the limit. It belongs in
  // the plain code of a Child, not in a coroutine of this runtime, where it would hold a thread
  // the task may need.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit) {
    return Task<T>(runtime->executor(), std::move(task)).get(limit);
  }
  // On the connection's own loop, where a host of this API does a connection's work: it wakes no
  // other thread and waits behind no other connection.
  template <class T>
  static T run_on(const QuicConnection& c, asio::awaitable<T> task, std::chrono::milliseconds limit) {
    return Task<T>(c.connection->executor(), std::move(task)).get(limit);
  }
};

// Accepting takes two steps: accept_incoming yields an attempt, or nothing once the endpoint is
// closed, and finish_incoming turns the attempt into a connection or an error. The attempt is
// moved into the second step and must not be used afterwards.
asio::awaitable<QuicConnection> accept_connection(QuicEndpoint& endpoint) {
  auto attempt = co_await endpoint.accept_incoming();
  if (!attempt) throw std::runtime_error("endpoint closed before a connection came");
  auto accepted = co_await endpoint.finish_incoming(std::move(*attempt));
  co_return take_result(std::move(accepted), "accept");
}

// The endpoint is held by reference across the co_await, so it must outlive the coroutine; the
// deque in Side provides for that.
asio::awaitable<QuicConnection> connect_to(QuicEndpoint& endpoint, std::uint16_t port, PeerId server) {
  auto connected = co_await endpoint.connect(loopback(port), "", server);
  co_return take_result(std::move(connected), "connect");
}

// Waits until the peer closed the connection, so that nothing sent last is cut off.
void await_close(Side& side, const QuicConnection& c) {
  // An exception during the wait is dropped on purpose: callers have finished their measurement by
  // now, and a peer that is slow to close should not cost them the result.
  try {
    // The connection is passed as a parameter rather than captured: parameters are copied into the
    // coroutine frame, while captures stay in the lambda object, which may be gone when the
    // coroutine resumes.
    side.run([](QuicConnection c) -> asio::awaitable<void> { co_await c.connection->closed(); }(c), 5000ms);
  } catch (const std::exception&) {
  }
}

// The server's end of a round-trip workload: accepts one stream and, by its first byte, echoes
// what comes until the stream ends (0), or reads it to the end and answers one byte (the rate it
// read at, MB/s).
asio::awaitable<double> serve_round_trips(QuicConnection c) {
  // `streams` lives in the coroutine frame, and the two references below point into it, so they
  // stay valid across every co_await.
  auto opened = co_await c.connection->accept_bidi();
  auto streams = take_result(std::move(opened), "accept stream");
  SendStream& send = streams.first;
  RecvStream& recv = streams.second;
  std::uint8_t role = 0;
  co_await read_exact(recv, {&role, 1});
  if (role == kSinkRole) {
    // The clock starts after the role byte has been read, so connecting and accepting the stream
    // are not part of the rate.
    const std::uint64_t start = monotonic_ns();
    const std::uint64_t bytes = co_await read_to_end(recv);
    const double seconds = seconds_since(start);
    // The single byte goes out only after the end of the stream was read, so for the sender it
    // confirms that everything arrived.
    co_await write_all(send, shared(1, 1));
    send.finish();
    // For example, 500,000,000 bytes in 2 s give 500 / 2 = 250 MB/s.
    co_return static_cast<double>(bytes) / 1e6 / seconds;
  }
  // Echoes whatever each read brings without collecting whole messages. A request that comes in
  // two pieces goes back in two, and the client's read_exact puts them together again.
  std::vector<std::uint8_t> buffer(kRttMessage);
  for (;;) {
    const ReadResult r = co_await recv.read(buffer);
    // Any kind other than Data ends the echo. The 0 also marks this connection as the one without
    // a bulk rate, which transport_rtt_under_load relies on.
    if (r.kind != ReadResult::Kind::Data) co_return 0;
    // A fresh copy for each write, because `buffer` is overwritten by the next read while the
    // written bytes are shared.
    co_await write_all(send, std::make_shared<const std::vector<std::uint8_t>>(buffer.begin(), buffer.begin() + r.bytes));
  }
}

// The client's end: `warmup` untimed exchanges, then timed ones until `exchanges` or `deadline_ns`,
// whichever comes first; each sample in microseconds.
asio::awaitable<std::vector<double>> time_round_trips(QuicConnection c, int warmup, int exchanges,
                                                      std::uint64_t deadline_ns) {
  auto opened = co_await c.connection->open_bidi();
  auto streams = take_result(std::move(opened), "open stream");
  SendStream& send = streams.first;
  RecvStream& recv = streams.second;
  // The server takes exactly this one byte before it starts to echo, so it never comes back and
  // cannot shift the replies.
  co_await write_all(send, shared(1, kEchoRole));
  const SharedBytes message = shared(kRttMessage, 0x5a);
  std::uint8_t reply[kRttMessage];
  std::vector<double> samples;
  for (int i = 0;; ++i) {
    const std::uint64_t start = monotonic_ns();
    // Neither limit applies before the warm-up is over. With a warm-up of 200 and 1000 exchanges,
    // the loop breaks at i = 1200 with 1000 samples. If the deadline passes during the warm-up, it
    // breaks at i = 200 and the result is empty.
    if (i >= warmup && (i - warmup >= exchanges || start >= deadline_ns)) break;
    co_await write_all(send, message);
    co_await read_exact(recv, reply);
    // Nanoseconds to microseconds: 45,000 ns are stored as 45.
    if (i >= warmup) samples.push_back(static_cast<double>(monotonic_ns() - start) / 1e3);
  }
  // Ends the server's echo loop, whose next read then returns something other than Data.
  send.finish();
  co_return samples;
}

// The limit can be absent or too small at first, so it is polled every 5 ms for up to 3 s. This
// sleeps on the calling thread and must not be called from a coroutine.
void wait_datagram_size(const QuicConnection& c, std::size_t size) {
  for (const std::uint64_t deadline = monotonic_ns() + 3'000'000'000u;;) {
    const auto max = c.connection->max_datagram_size();
    if (max && *max >= size) return;
    if (monotonic_ns() > deadline) throw std::runtime_error("datagram limit stayed below " + std::to_string(size));
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

// The clock runs on the client and stops when each connection has its confirmation byte from the
// server, so mbps covers data that was read, not merely handed over.
Metrics transport_bulk(const Keys& keys, const Plan& plan, int connections) {
  const auto limit = plan.run_limit();
  const std::uint64_t bytes = plan.bulk_bytes;
  Child server("transport server", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-server");
    QuicEndpoint& endpoint = side.server(keys);
    link.send("port " + std::to_string(side.port()));
    // Taken before the first accept, so the server's figure includes its side of the handshakes;
    // the client takes its own starting value after all its connects.
    const double cpu = process_cpu_seconds();
    std::vector<QuicConnection> accepted;
    std::vector<Task<void>> readers;
    for (int i = 0; i < connections; ++i) {
      accepted.push_back(side.run(accept_connection(endpoint), limit));
      // Lambda coroutine without captures; everything it needs after a suspension comes in by
      // value.
      auto reader = [](QuicConnection c, std::uint64_t bytes) -> asio::awaitable<void> {
        auto opened = co_await c.connection->accept_bidi();
        auto streams = take_result(std::move(opened), "accept stream");
        SendStream& send = streams.first;
        RecvStream& recv = streams.second;
        const std::uint64_t received = co_await read_to_end(recv);
        // Checked before the confirmation is written, so a client that gets its byte knows the
        // full count arrived.
        if (received != bytes) throw std::runtime_error("short transfer");
        co_await write_all(send, shared(1, 1));
        send.finish();
      };
      // Each reader starts on its connection's own executor at once, while this thread goes on to
      // accept the next connection.
      readers.emplace_back(accepted.back().connection->executor(), reader(accepted.back(), bytes));
    }
    for (auto& r : readers) r.get(limit);
    // Read before the wait for the clients to close, so that wait does not enter the figure.
    const double used = process_cpu_seconds() - cpu;
    for (const auto& c : accepted) await_close(side, c);
    link.report("server_cpu_s", used);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("transport client", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-client");
    const PeerId server_id = keys.server()->peer_id();
    QuicEndpoint& endpoint = side.client(keys);
    std::vector<QuicConnection> open;
    // All connections are open before the clock starts, so the handshakes are not part of the
    // transfer time.
    for (int i = 0; i < connections; ++i) open.push_back(side.run(connect_to(endpoint, port, server_id), limit));
    const SharedBytes chunk = shared(kWriteChunk, 0x5a);
    auto sender = [](QuicConnection c, std::uint64_t bytes, SharedBytes chunk) -> asio::awaitable<void> {
      auto opened = co_await c.connection->open_bidi();
      auto streams = take_result(std::move(opened), "open stream");
      SendStream& send = streams.first;
      RecvStream& recv = streams.second;
      for (std::uint64_t left = bytes; left > 0;) {
        // Whole chunks reuse one buffer; only a remainder gets its own. For 2.5 MiB that is two
        // shared chunks of 1,048,576 bytes and a new piece of 524,288.
        const SharedBytes piece = left >= chunk->size() ? chunk : shared(static_cast<std::size_t>(left), 0x5a);
        co_await write_all(send, piece);
        left -= piece->size();
      }
      send.finish();
      std::uint8_t ack = 0;
      // The sender is done only when the server has read to the end and answered; finish() alone
      // would say nothing about delivery.
      co_await read_exact(recv, {&ack, 1});
    };
    const double cpu = process_cpu_seconds();
    const std::uint64_t start = monotonic_ns();
    std::vector<Task<void>> senders;
    // Every sender is started before the first get below blocks, so the transfers run at the same
    // time.
    for (const auto& c : open) senders.emplace_back(c.connection->executor(), sender(c, bytes, chunk));
    for (auto& s : senders) s.get(limit);
    link.report("seconds", seconds_since(start));
    link.report("client_cpu_s", process_cpu_seconds() - cpu);
    // Releases the server, which waits in await_close for each connection.
    for (const auto& c : open) c.connection->close(0, "done");
  });
  const Metrics c = client.finish(limit);
  const Metrics s = server.finish(limit);
  // Despite its name, mbps is in megabytes per second: two connections with 500,000,000 bytes each
  // in 2 s give 1000 / 2 = 500. The CPU seconds are divided by the same total in GiB.
  const double total = static_cast<double>(bytes) * connections;
  return {{"mbps", total / 1e6 / c.at("seconds")},
          {"client_cpu_s_per_gib", c.at("client_cpu_s") / (total / kGiB)},
          {"server_cpu_s_per_gib", s.at("server_cpu_s") / (total / kGiB)}};
}

namespace {

// The receiving side of the datagram workload: tallies datagrams by tag and answers the sender's
// control messages on one stream (1: reply with the counts so far; 2: the run is over, reply one
// byte).
asio::awaitable<Tally> count_datagrams(QuicConnection c) {
  // One waker serves every source. A wake-up does not tell the loop which one is ready, so each
  // turn polls them all with the try_ calls and waits only when there is nothing left to do.
  auto waker = async::Waker::create();
  c.connection->subscribe_datagrams(waker);
  c.connection->subscribe_incoming_streams(waker);
  c.connection->subscribe(waker);
  Tally tally;
  std::optional<std::pair<SendStream, RecvStream>> control;
  for (;;) {
    // Datagrams are drained before the control stream is looked at, so a reply covers all that
    // could be received by then.
    for (;;) {
      auto d = c.connection->try_recv_datagram();
      if (d.failed()) throw std::runtime_error("connection lost: " + d.error().to_string());
      if (d.would_block()) break;
      // An empty datagram has no tag byte and is counted under tag 0.
      tally.add(d.value().empty() ? 0 : d.value()[0], monotonic_ns());
    }
    if (!control) {
      auto s = c.connection->try_accept_bidi();
      if (s.failed()) throw std::runtime_error("connection lost: " + s.error().to_string());
      if (s.ready()) {
        control.emplace(std::move(s.value()));
        // The stream exists only from here on, so it is subscribed late. The code goes straight on
        // to try_read, so a message that was there before the subscription is still found.
        control->second.subscribe(waker);
      }
    }
    if (control) {
      std::uint8_t message = 0;
      const ReadResult r = control->second.try_read({&message, 1});
      if (r.kind == ReadResult::Kind::Data && message == 1) {
        // The counters travel as raw memory in host byte order. The client reads them into an
        // array of 256 64-bit integers, so element type and size must stay the same on both sides.
        auto reply = std::make_shared<std::vector<std::uint8_t>>(sizeof tally.count);
        std::memcpy(reply->data(), tally.count.data(), sizeof tally.count);
        co_await write_all(control->first, std::move(reply));
        // Polls again before waiting, as more datagrams may have come in during the write.
        continue;
      }
      if (r.kind == ReadResult::Kind::Data && message == 2) {
        co_await write_all(control->first, shared(1, 2));
        co_return tally;
      }
      // Having nothing to read is the usual case and goes on to the wait. An end of the stream
      // before message 2 means the sender failed.
      if (r.kind != ReadResult::Kind::WouldBlock && r.kind != ReadResult::Kind::Data)
        throw std::runtime_error("control stream ended");
    }
    co_await waker->wait();
  }
}

// Sends 1200-byte datagrams tagged `tag` for `duration`, `per_ms` each millisecond (0: as fast as
// send_datagram returns); the number handed over.
std::uint64_t send_datagrams(const QuicConnection& c, std::uint8_t tag, std::chrono::milliseconds duration,
                             double per_ms) {
  using Kind = transport::DatagramSendResult::Kind;
  // One buffer serves every send; only its first byte differs between runs, and the receiver
  // counts by that byte.
  std::vector<std::uint8_t> datagram(kDatagramSize, 0x5a);
  datagram[0] = tag;
  std::uint64_t sent = 0;
  const std::uint64_t start = monotonic_ns();
  const std::uint64_t end = start + static_cast<std::uint64_t>(duration.count()) * 1'000'000u;
  for (std::uint64_t now = start; now < end; now = monotonic_ns()) {
    // When pace returns true, nothing is sent in this turn. The loop header then reads the clock
    // again, so the end time holds while pacing too.
    if (pace(per_ms, start, now, sent)) continue;
    const auto r = c.connection->send_datagram(datagram);
    // Counts what send_datagram took, not what arrived; the receiver's tally supplies the other
    // half of the comparison.
    if (r.kind == Kind::Ok) ++sent;
    else if (r.kind == Kind::Lost) throw std::runtime_error("connection lost");
    else throw std::runtime_error("datagram refused");
  }
  return sent;
}

}  // namespace

// The client first steps through kRateSteps rates, asks the server how many datagrams of each step
// arrived, derives a sustainable pace from that, and then makes one paced and one unpaced run.
// Every run has its own tag, so late datagrams are not credited to the next one.
Metrics transport_datagrams(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("transport datagram receiver", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-server");
    QuicEndpoint& endpoint = side.server(keys);
    link.send("port " + std::to_string(side.port()));
    const QuicConnection c = side.run(accept_connection(endpoint), limit);
    const Tally tally = Side::run_on(c, count_datagrams(c), limit);
    // Reports only after the client has closed, so that its last one-byte reply can still get
    // through.
    await_close(side, c);
    tally.report(link);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("transport datagram sender", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-client");
    const PeerId server_id = keys.server()->peer_id();
    QuicEndpoint& endpoint = side.client(keys);
    const QuicConnection c = side.run(connect_to(endpoint, port, server_id), limit);
    // Without this wait, the first datagrams could be larger than the connection allows yet, and
    // send_datagrams throws on a refusal.
    wait_datagram_size(c, kDatagramSize);
    // In QUIC a peer learns of a stream from its first frame, so the server accepts this one only
    // when the first `ask` writes to it.
    auto control = take_result(side.run(c.connection->open_bidi(), limit), "open stream");
    SendStream& send = control.first;
    RecvStream& recv = control.second;
    // Sends one control byte and blocks until `reply` is full, so its size must match what the
    // server answers: the whole counter array for 1, one byte for 2.
    auto ask = [&](std::uint8_t message, std::span<std::uint8_t> reply) {
      std::this_thread::sleep_for(100ms);  // the last datagrams arrive before the question
      side.run(
          [](SendStream& send, RecvStream& recv, std::uint8_t message,
             std::span<std::uint8_t> reply) -> asio::awaitable<void> {
            co_await write_all(send, shared(1, message));
            co_await read_exact(recv, reply);
          }(send, recv, message, reply),
          limit);
    };
    // Integer division: the steps share the time evenly, and a remainder in milliseconds is
    // dropped.
    const auto step = plan.datagram_time / kRateSteps;
    for (int k = 0; k < kRateSteps; ++k)
      link.report(tag_key("sent", step_tag(k)),
                  static_cast<double>(send_datagrams(c, step_tag(k), step, step_rate_per_ms(k))));
    link.report("step_ms", static_cast<double>(step.count()));
    // One counter for each value a tag byte can have, laid out as the server's reply.
    std::array<std::uint64_t, 256> received{};
    // The counts set the pace of the next run: if the best step reached 200,000 datagrams per
    // second, it sends 200,000 / 2 / 1000 = 100 per millisecond.
    ask(1, {reinterpret_cast<std::uint8_t*>(received.data()), sizeof received});
    // Half of the best step: a rate the receiver keeps up with.
    const double paced_per_ms = best_step_rate(received, step) / 2 / 1000;
    link.report(tag_key("sent", kPacedTag),
                static_cast<double>(send_datagrams(c, kPacedTag, plan.datagram_time, paced_per_ms)));
    link.report(tag_key("sent", kBlastTag), static_cast<double>(send_datagrams(c, kBlastTag, plan.datagram_time, 0)));
    std::uint8_t done = 0;
    // Makes the server return its tally, so it has to follow the last run.
    ask(2, {&done, 1});
    c.connection->close(0, "done");
  });
  const Metrics c = client.finish(limit);
  const Metrics s = server.finish(limit);
  return datagram_metrics(c, s);
}

// Every client has its own endpoint and connects in a loop until the deadline, closing each
// connection at once. The server measures nothing and serves until it is told to stop.
Metrics transport_handshakes(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("transport handshake server", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-server");
    QuicEndpoint& endpoint = side.server(keys);
    link.send("port " + std::to_string(side.port()));
    // Each connection is held until its client closes it.
    auto serve = [](QuicEndpoint endpoint) -> asio::awaitable<void> {
      // Ends when accept_incoming yields nothing, which happens once the Side's destructor closes
      // the endpoint.
      while (auto attempt = co_await endpoint.accept_incoming()) {
        // Fetched before the call below, which moves the attempt away: the order in which
        // arguments are evaluated is unspecified. Running the handshake there leaves this loop
        // free to accept the next attempt.
        const asio::any_io_executor owner = attempt->executor();
        asio::co_spawn(
            owner,
            [](QuicEndpoint endpoint, transport::IncomingAttempt attempt) -> asio::awaitable<void> {
              auto c = co_await endpoint.finish_incoming(std::move(attempt));
              // A failed handshake is simply dropped; the client notices it on its own side.
              if (c.ok()) co_await c.value().connection->closed();
            }(endpoint, std::move(*attempt)),
            asio::detached);
      }
    };
    asio::co_spawn(endpoint.executor(), serve(endpoint), asio::detached);
    // Keeps the Side alive while clients connect; leaving this scope closes the endpoint.
    expect_line(link, "stop", limit);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("transport handshake clients", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.handshake_clients), "bench-clients");
    const PeerId server_id = keys.server()->peer_id();
    for (int i = 0; i < plan.handshake_clients; ++i) side.client(keys);
    std::atomic<std::uint64_t> done{0};
    const std::uint64_t start = monotonic_ns();
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(plan.handshake_time.count()) * 1'000'000u;
    auto loop = [](QuicEndpoint& endpoint, std::uint16_t port, PeerId server_id, std::uint64_t deadline,
                   std::atomic<std::uint64_t>& done) -> asio::awaitable<void> {
      // Checked only between handshakes, so one that began before the deadline is completed and
      // counted.
      while (monotonic_ns() < deadline) {
        const QuicConnection c = co_await connect_to(endpoint, port, server_id);
        c.connection->close(0, "done");
        ++done;
      }
    };
    std::vector<Task<void>> loops;
    for (auto& endpoint : side.endpoints)
      loops.emplace_back(endpoint.executor(), loop(endpoint, port, server_id, deadline, done));
    for (auto& l : loops) l.get(limit);
    // Divides by the time that really passed, including handshakes that ran over the deadline:
    // 10,500 in 2.1 s are 5,000 per second.
    link.report("handshakes_per_s", static_cast<double>(done.load()) / seconds_since(start));
  });
  Metrics result = client.finish(limit);
  // Sent only after the client has finished, as stopping the server earlier would break handshakes
  // still under way.
  server.link().send("stop");
  server.finish(limit);
  return result;
}

Metrics transport_rtt(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("transport echo server", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-server");
    QuicEndpoint& endpoint = side.server(keys);
    link.send("port " + std::to_string(side.port()));
    const QuicConnection c = side.run(accept_connection(endpoint), limit);
    // Returns when the client finishes its stream. By then the client has read every reply, so
    // nothing is left to wait for.
    Side::run_on(c, serve_round_trips(c), limit);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("transport echo client", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-client");
    const PeerId server_id = keys.server()->peer_id();
    QuicEndpoint& endpoint = side.client(keys);
    const QuicConnection c = side.run(connect_to(endpoint, port, server_id), limit);
    // The highest possible deadline never comes, so the number of exchanges alone ends the run.
    const std::vector<double> samples =
        Side::run_on(c, time_round_trips(c, kRttWarmup, plan.rtt_exchanges, std::numeric_limits<std::uint64_t>::max()), limit);
    link.report("rtt_median_us", median(samples));
    link.report("rtt_p99_us", percentile(samples, 0.99));
    c.connection->close(0, "done");
  });
  Metrics result = client.finish(limit);
  server.finish(limit);
  return result;
}

Metrics transport_rtt_under_load(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  Child server("transport loaded echo server", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-server");
    QuicEndpoint& endpoint = side.server(keys);
    link.send("port " + std::to_string(side.port()));
    std::vector<QuicConnection> accepted;
    std::vector<Task<double>> served;
    // The server does not know which connection carries the load; the first byte on each stream
    // decides, so the order of accepting does not matter.
    for (int i = 0; i < 2; ++i) {
      accepted.push_back(side.run(accept_connection(endpoint), limit));
      served.emplace_back(accepted.back().connection->executor(), serve_round_trips(accepted.back()));
    }
    double bulk_mbps = 0;
    // The echo connection returns 0 and the other its rate, so the larger one is the bulk rate:
    // max(0, 480) is 480.
    for (auto& s : served) bulk_mbps = std::max(bulk_mbps, s.get(limit));
    for (const auto& c : accepted) await_close(side, c);
    link.report("bulk_mbps", bulk_mbps);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("transport loaded echo client", [&](Link& link) {
    // Before the runtime, so that it outlives a sender still running when a failure unwinds.
    std::atomic<bool> stop{false};
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-client");
    const PeerId server_id = keys.server()->peer_id();
    QuicEndpoint& endpoint = side.client(keys);
    const QuicConnection loaded = side.run(connect_to(endpoint, port, server_id), limit);
    const QuicConnection timed = side.run(connect_to(endpoint, port, server_id), limit);
    auto sender = [](QuicConnection c, SharedBytes chunk, std::atomic<bool>& stop) -> asio::awaitable<void> {
      auto opened = co_await c.connection->open_bidi();
      auto streams = take_result(std::move(opened), "open stream");
      SendStream& send = streams.first;
      RecvStream& recv = streams.second;
      // After the role byte the sender writes whole chunks. It looks at `stop` only between them,
      // so a chunk already begun is still written in full.
      co_await write_all(send, shared(1, kSinkRole));
      while (!stop.load()) co_await write_all(send, chunk);
      send.finish();
      std::uint8_t ack = 0;
      co_await read_exact(recv, {&ack, 1});
    };
    // Runs on the loaded connection's executor while this thread sleeps and then times the other
    // connection.
    Task<void> load(loaded.connection->executor(), sender(loaded, shared(kWriteChunk, 0x5a), stop));
    std::this_thread::sleep_for(kLoadWarmup);
    const std::uint64_t deadline =
        monotonic_ns() + static_cast<std::uint64_t>(plan.loaded_rtt_time.count()) * 1'000'000u;
    // The opposite of transport_rtt: the exchange count is out of reach and the deadline ends the
    // run.
    const std::vector<double> samples =
        Side::run_on(timed, time_round_trips(timed, kLoadedRttWarmup, std::numeric_limits<int>::max(), deadline), limit);
    // Set only after the last sample, so the load lasts through the whole measurement, and before
    // the get below, as the sender would otherwise never end.
    stop = true;
    load.get(limit);
    // Happens when the warm-up exchanges alone used up the time; there would be nothing to take a
    // median of.
    if (samples.empty()) throw std::runtime_error("no round trip within the time");
    link.report("rtt_median_us", median(samples));
    link.report("rtt_p99_us", percentile(samples, 0.99));
    loaded.connection->close(0, "done");
    timed.connection->close(0, "done");
  });
  Metrics result = client.finish(limit);
  // The two ends report different names, so merging adds bulk_mbps to the client's round-trip
  // figures.
  result.merge(server.finish(limit));
  return result;
}

Metrics transport_memory(const Keys& keys, const Plan& plan) {
  const auto limit = plan.run_limit();
  const int count = plan.idle_connections;
  // Protocol through the parent: the client opens one connection (one-time allocations of both
  // sides happen then) and says "warm"; the server takes its baseline; the client opens `count`
  // more and says "open"; both measure after a settling pause; the client closes on "close".
  Child server("transport idle server", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-server");
    QuicEndpoint& endpoint = side.server(keys);
    link.send("port " + std::to_string(side.port()));
    // Shared with the accepting coroutines, which may outlive this scope by a moment.
    struct Held {
      // Guards `connections`, which several accepting coroutines may fill at once. `accepted` is
      // atomic, so await_accepted can poll it without the lock.
      std::mutex mutex;
      std::vector<QuicConnection> connections;
      std::atomic<int> accepted{0};
    };
    auto held = std::make_shared<Held>();
    auto serve = [](QuicEndpoint endpoint, std::shared_ptr<Held> held) -> asio::awaitable<void> {
      while (auto attempt = co_await endpoint.accept_incoming()) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](QuicEndpoint endpoint, transport::IncomingAttempt attempt,
               std::shared_ptr<Held> held) -> asio::awaitable<void> {
              auto c = co_await endpoint.finish_incoming(std::move(attempt));
              if (!c.ok()) co_return;
              // Nothing is awaited after this point, so the lock is never held across a
              // suspension, after which the coroutine could resume on another thread.
              std::lock_guard lock(held->mutex);
              held->connections.push_back(std::move(c).value());
              ++held->accepted;
            }(endpoint, std::move(*attempt), held),
            asio::detached);
      }
    };
    asio::co_spawn(endpoint.executor(), serve(endpoint, held), asio::detached);
    // Polls every 5 ms for up to 60 s, then pauses so that work left over from the handshakes
    // settles before memory is read.
    auto await_accepted = [&](int n) {
      for (const std::uint64_t deadline = monotonic_ns() + 60'000'000'000u; held->accepted < n;) {
        if (monotonic_ns() > deadline)
          throw std::runtime_error("only " + std::to_string(held->accepted.load()) + " accepted");
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(500ms);
    };
    expect_line(link, "warm", limit);
    await_accepted(1);
    // With one connection already open, the cost of the runtime, the endpoint and first use is in
    // the baseline and not charged to the others.
    const std::uint64_t baseline = resident_bytes();
    link.send("ready");
    expect_line(link, "open", limit);
    // One more than `count`, because the warm-up connection is still held and counted.
    await_accepted(count + 1);
    // The growth is spread over the new connections only: 50,000,000 bytes for 1,000 of them are
    // 50,000 each.
    const double per_connection = static_cast<double>(resident_bytes() - baseline) / count;
    link.send("measured");
    expect_line(link, "close", limit);  // the connections stay until the client has measured too
    link.report("server_bytes_per_connection", per_connection);
  });
  const std::uint16_t port = receive_port(server.link(), limit);
  Child client("transport idle clients", [&](Link& link) {
    Side side(static_cast<std::size_t>(plan.server_threads), "bench-client");
    const PeerId server_id = keys.server()->peer_id();
    QuicEndpoint& endpoint = side.client(keys);
    std::vector<QuicConnection> open;
    open.push_back(side.run(connect_to(endpoint, port, server_id), limit));
    std::this_thread::sleep_for(500ms);
    const std::uint64_t baseline = resident_bytes();
    link.send("warm");
    // Comes only after the server has taken its baseline; connections opened sooner would be
    // counted in it.
    expect_line(link, "go", limit);
    // Opens in waves, each completed before the next begins, which bounds the handshakes in
    // flight. A count of 120 gives waves of 50, 50 and 20.
    for (int opened = 0; opened < count;) {
      std::vector<Task<QuicConnection>> wave;
      for (int i = 0; i < kConnectWave && opened < count; ++i, ++opened)
        wave.emplace_back(side.runtime->executor(), connect_to(endpoint, port, server_id));
      for (auto& w : wave) open.push_back(w.get(limit));
    }
    std::this_thread::sleep_for(500ms);
    // Measured before "open" is sent, while every connection is still held in `open`.
    const double per_connection = static_cast<double>(resident_bytes() - baseline) / count;
    link.send("open");
    expect_line(link, "close", limit);
    link.report("client_bytes_per_connection", per_connection);
  });
  // These calls mirror the sends and expects of the two children step by step, so a change to one
  // side's sequence has to be made here as well.
  expect_line(client.link(), "warm", limit);
  server.link().send("warm");
  expect_line(server.link(), "ready", limit);
  client.link().send("go");
  expect_line(client.link(), "open", limit);
  server.link().send("open");
  expect_line(server.link(), "measured", limit);
  // Both ends have measured by now, so letting go of the connections no longer affects either
  // figure.
  client.link().send("close");
  server.link().send("close");
  Metrics result = client.finish(limit);
  result.merge(server.finish(limit));
  return result;
}

}  // namespace nq::bench
