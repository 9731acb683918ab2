// Peers and hosts that push on streams, against the C interface: storms of short streams while
// the host does not poll, many idle peer streams, an abort of a write that waits for flow-control
// credit, and streams aborted before the peer let them open. Each case asserts a bound (a count
// or memory), not a time.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/limits.hpp"
#include "identity/peer_id.hpp"
#include "identity/rpk_identity.hpp"
#include "identity/trust_policy.hpp"
#include "norvane_quic.h"
#include "reliability_support.hpp"
#include "transport/quic_endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::Clock;
using reliability::Identity;
using reliability::Poller;

// The sanitizers' allocators keep freed memory and add their own: heap figures mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsMeasurable = false;
#else
constexpr bool kHeapIsMeasurable = true;
#endif

// Bytes the process has allocated and not freed, in every arena and in mapped chunks.
long heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

double mib(long bytes) { return static_cast<double>(bytes) / 1048576.0; }

// What the heap holds above `baseline`, once it is below `bound` or after a short while: memory
// let go by a worker shortly after the event that prompted it is not counted as held.
long heap_held_above(long baseline, long bound) {
  long held = heap_in_use() - baseline;
  for (int i = 0; i < 200 && held >= bound; ++i) {
    std::this_thread::sleep_for(10ms);
    held = heap_in_use() - baseline;
  }
  return held;
}

// A C interface host with one listening endpoint that admits any Ed25519 peer.
struct Host {
  NorvaneQuicRuntime* rt = nullptr;
  uint16_t port = 0;
  Identity me;
  Host() {
    EXPECT_EQ(norvane_quic_runtime_open(&rt), 0);
    uint64_t endpoint = 0;
    EXPECT_EQ(norvane_quic_endpoint_open(rt, "127.0.0.1:0", me.seed, 1, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0,
                                         &endpoint, &port, nullptr),
              0);
  }
  ~Host() { norvane_quic_runtime_close(rt); }

  // Takes events until one of `kind` arrives; its record, or a zero kind when none came in time.
  NorvaneQuicEvent wait_for(uint32_t kind, std::chrono::seconds limit = 20s) {
    std::vector<uint8_t> buf(70000);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      NorvaneQuicEvent ev;
      uint32_t len = 0;
      if (norvane_quic_next_event(rt, 50, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1 &&
          ev.kind == kind)
        return ev;
    }
    return NorvaneQuicEvent{};
  }
};

// A peer built on the library's own transport, connected to a host: it opens, writes, resets and
// stops streams exactly as a test needs, without an event queue of its own.
class TransportPeer {
 public:
  TransportPeer(const Host& host) : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    const nq::PeerId expected(std::span<const uint8_t, NORVANE_QUIC_PEER_ID_LEN>(host.me.id));
    auto bound = nq::transport::QuicEndpoint::bind_client(
        context_, {asio::ip::make_address("127.0.0.1"), 0}, nq::RpkIdentity::generate().value(),
        nq::TrustPolicy::pinned(expected), nq::QuicConfig{});
    if (!bound) return;
    endpoint_.emplace(std::move(bound).value());
    auto pending = endpoint_->start_connect({asio::ip::make_address("127.0.0.1"), host.port}, "host.test", expected);
    if (!pending) return;
    const auto deadline = Clock::now() + 20s;
    while (!pending.value().ready() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!pending.value().ready()) return;
    auto result = pending.value().take_result();
    if (result) connection = std::move(result).value().connection;
  }
  ~TransportPeer() {
    connection.reset();
    endpoint_.reset();
    halt();
  }

  // Stops running handlers: the peer goes silent at once, as if its host vanished.
  void halt() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(context_, std::move(task), asio::use_future);
  }

  std::shared_ptr<nq::transport::ConnectionCore> connection;

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<nq::transport::QuicEndpoint> endpoint_;
  std::vector<std::thread> threads_;
};

// --- storms of short streams ----------------------------------------------------------------

enum class Storm { FinOnlyUni, ResetUni, ResetAndStopBidi };

constexpr uint64_t kStormCode = 77;

// Opens `count` streams one after the other, each ended at once as `storm` says; the number opened.
asio::awaitable<int> run_storm(std::shared_ptr<nq::transport::ConnectionCore> connection, Storm storm, int count,
                               std::atomic<int>* opened) {
  for (int i = 0; i < count; ++i) {
    if (storm == Storm::ResetAndStopBidi) {
      auto streams = co_await connection->open_bidi();
      if (!streams) co_return i;
      auto [send, recv] = std::move(streams).value();
      ++*opened;
      send.reset(kStormCode);
      recv.stop(kStormCode);
      continue;
    }
    auto stream = co_await connection->open_uni();
    if (!stream) co_return i;
    nq::transport::SendStream send = std::move(stream).value();
    ++*opened;
    if (storm == Storm::FinOnlyUni) {
      send.finish();
    } else {
      send.reset(kStormCode);
    }
  }
  co_return count;
}

struct StormCase {
  const char* name;
  Storm storm;
  uint64_t limit;  // the host's stream limit for this kind
  uint64_t code;   // the StreamClosed code the host reports
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

// What a host took of its streams' events.
struct StreamTally {
  int opened = 0, fins = 0, closed = 0, wrong_codes = 0, out_of_order = 0;
  std::set<uint64_t> open;

  void take(const NorvaneQuicEvent& ev, uint64_t code) {
    switch (ev.kind) {
      case NORVANE_QUIC_EVENT_STREAM_OPENED:
        ++opened;
        open.insert(ev.stream_id);
        break;
      case NORVANE_QUIC_EVENT_STREAM_DATA:
        if (!open.count(ev.stream_id)) ++out_of_order;
        if (ev.flags & NORVANE_QUIC_FLAG_FIN) ++fins;
        break;
      case NORVANE_QUIC_EVENT_STREAM_CLOSED:
        if (open.erase(ev.stream_id) == 0) ++out_of_order;
        if (ev.code != code) ++wrong_codes;
        ++closed;
        break;
      default:
        break;
    }
  }
};

// Takes the host's events until `done` holds and nothing has come for `quiet`.
template <class Done>
void take_until(Host& host, StreamTally& tally, uint64_t code, Done done, std::chrono::milliseconds quiet) {
  std::vector<uint8_t> buf(70000);
  auto last = Clock::now();
  const auto deadline = last + 120s;
  while (Clock::now() < deadline) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    if (norvane_quic_next_event(host.rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1) {
      tally.take(ev, code);
      last = Clock::now();
      continue;
    }
    if (done() && Clock::now() - last >= quiet) return;
  }
}

class StreamStorm : public ::testing::TestWithParam<StormCase> {};

// A peer opens streams and ends each at once, as fast as it may. While the host polls, every
// stream the host learns of arrives with its events in order and its end. While the host does
// not poll, the host holds no more streams than the limit it gave the peer: a stream's slot comes
// back only once the host has taken the stream's last event. (ngtcp2 gives a slot back by itself
// for a stream whose first frame is a reset; such a stream carried nothing and is not announced.)
TEST_P(StreamStorm, HostThatDoesNotPollHoldsNoMoreStreamsThanThePeersLimit) {
  const StormCase& c = GetParam();
  const int total = static_cast<int>(3 * c.limit);
  reliability::Watchdog watchdog(240s);
  Host host;

  watchdog.phase("storm, host polling");
  {
    TransportPeer peer(host);
    ASSERT_TRUE(peer.connection);
    ASSERT_NE(host.wait_for(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED).kind, 0u);
    std::atomic<int> opened{0};
    auto storm = peer.spawn(run_storm(peer.connection, c.storm, total, &opened));
    StreamTally tally;
    take_until(
        host, tally, c.code,
        [&] {
          return storm.wait_for(0s) == std::future_status::ready && tally.open.empty() &&
                 (c.storm != Storm::FinOnlyUni || tally.closed == total);
        },
        500ms);
    ASSERT_EQ(storm.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(storm.get(), total);
    if (c.storm == Storm::FinOnlyUni) EXPECT_EQ(tally.opened, total);
    if (c.storm == Storm::ResetUni) EXPECT_EQ(tally.opened, 0);
    EXPECT_EQ(tally.closed, tally.opened);
    EXPECT_EQ(tally.fins, c.storm == Storm::FinOnlyUni ? tally.opened : 0);
    EXPECT_EQ(tally.wrong_codes, 0);
    EXPECT_EQ(tally.out_of_order, 0);
  }

  watchdog.phase("storm, host not polling");
  TransportPeer peer(host);
  ASSERT_TRUE(peer.connection);
  ASSERT_NE(host.wait_for(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED).kind, 0u);
  std::atomic<int> opened{0};
  auto storm = peer.spawn(run_storm(peer.connection, c.storm, total, &opened));
  const auto full = Clock::now() + 20s;
  while (opened < static_cast<int>(c.limit) && Clock::now() < full) std::this_thread::sleep_for(5ms);
  // Credit that came back would let the storm go on within a few round trips.
  std::this_thread::sleep_for(1s);
  peer.halt();
  StreamTally held;
  take_until(host, held, c.code, [] { return true; }, 500ms);
  std::printf("%s storm while the host did not poll: the peer opened %d streams, the host held %d\n", c.name,
              opened.load(), held.opened);
  EXPECT_LE(held.opened, static_cast<int>(c.limit));
  if (c.storm == Storm::FinOnlyUni) EXPECT_EQ(opened.load(), static_cast<int>(c.limit));
  EXPECT_EQ(held.wrong_codes, 0);
  EXPECT_EQ(held.out_of_order, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Storms, StreamStorm,
    ::testing::Values(StormCase{"FinOnlyUni", Storm::FinOnlyUni, nq::limits::peer_uni_streams, 0},
                      StormCase{"ResetUni", Storm::ResetUni, nq::limits::peer_uni_streams, kStormCode},
                      StormCase{"ResetAndStopBidi", Storm::ResetAndStopBidi, nq::limits::peer_bidi_streams,
                                kStormCode}),
    [](const ::testing::TestParamInfo<StormCase>& info) { return std::string(info.param.name); });

// A long storm against a polling host, the live heap taken after a warm-up and at the end: what
// a stream leaves behind once the host has taken its end. Nothing of this library's per-stream
// state stays. ngtcp2 0.12.1 never closes a peer's unidirectional stream (its close needs the send
// side acknowledged, which such a stream has not), so its stream object (176 bytes, allocated 64 at
// a time) and its stream-map bucket (24 bytes, table doubling) stay until the connection ends.
struct HeapStormCase {
  const char* name;
  Storm storm;
  uint64_t code;
  long bytes_per_stream;  // what one stream may leave behind
};

void PrintTo(const HeapStormCase& c, std::ostream* os) { *os << c.name; }

class StreamStormHeap : public ::testing::TestWithParam<HeapStormCase> {};

TEST_P(StreamStormHeap, WhatAFinishedPeerStreamLeavesBehindIsBounded) {
  if (!kHeapIsMeasurable) GTEST_SKIP() << "heap figures mean nothing under a sanitizer";
  const HeapStormCase& c = GetParam();
  constexpr int kWarmUp = 10000;
  constexpr int kTotal = 60000;
  reliability::Watchdog watchdog(240s);
  Host host;
  TransportPeer peer(host);
  ASSERT_TRUE(peer.connection);
  ASSERT_NE(host.wait_for(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED).kind, 0u);
  std::atomic<int> opened{0};
  auto storm = peer.spawn(run_storm(peer.connection, c.storm, kTotal, &opened));
  StreamTally tally;
  long baseline = -1;
  std::vector<uint8_t> buf(70000);
  auto last = Clock::now();
  while (Clock::now() < last + 300ms || storm.wait_for(0s) != std::future_status::ready || !tally.open.empty()) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    if (norvane_quic_next_event(host.rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1) {
      tally.take(ev, c.code);
      last = Clock::now();
      if (baseline < 0 && tally.closed >= kWarmUp) baseline = heap_in_use();
    }
  }
  ASSERT_EQ(storm.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(storm.get(), kTotal);
  ASSERT_GE(baseline, 0);
  const long streams = kTotal - kWarmUp;
  const long bound = streams * c.bytes_per_stream;
  const long held = heap_held_above(baseline, bound);
  std::printf("%s: %ld streams after the warm-up left %.2f MiB (%ld bytes a stream)\n", c.name, streams, mib(held),
              held / streams);
  EXPECT_LT(held, bound);
  EXPECT_EQ(tally.out_of_order, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Storms, StreamStormHeap,
    ::testing::Values(HeapStormCase{"FinOnlyUni", Storm::FinOnlyUni, 0, 300},
                      HeapStormCase{"ResetAndStopBidi", Storm::ResetAndStopBidi, kStormCode, 16}),
    [](const ::testing::TestParamInfo<HeapStormCase>& info) { return std::string(info.param.name); });

// ngtcp2 keeps a little of every peer unidirectional stream until the connection ends, so one
// connection grants a bounded number of them in its life: the peer is then held at its stream
// limit, while the host still gets everything it did open. Named Slow: it runs 65,536 streams, which
// takes the sanitizer builds long.
TEST(StreamLifetimeSlow, OneConnectionGrantsABoundedNumberOfUnidirectionalStreams) {
  constexpr int kCap = static_cast<int>(nq::limits::peer_uni_streams_per_connection);
  reliability::Watchdog watchdog(240s);
  Host host;
  TransportPeer peer(host);
  ASSERT_TRUE(peer.connection);
  ASSERT_NE(host.wait_for(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED).kind, 0u);
  std::atomic<int> opened{0};
  auto storm = peer.spawn(run_storm(peer.connection, Storm::FinOnlyUni, kCap + 64, &opened));
  StreamTally tally;
  take_until(host, tally, 0, [&] { return opened.load() >= kCap && tally.closed >= kCap; }, 500ms);
  EXPECT_EQ(opened.load(), kCap);
  EXPECT_EQ(tally.opened, kCap);
  EXPECT_EQ(tally.fins, kCap);
  EXPECT_EQ(tally.closed, kCap);
  EXPECT_EQ(tally.out_of_order, 0);
  EXPECT_NE(storm.wait_for(0s), std::future_status::ready) << "the peer opened more than one connection grants";
  // Bidirectional streams are not held back: ngtcp2 frees them as they end.
  std::atomic<int> bidi{0};
  auto more = peer.spawn(run_storm(peer.connection, Storm::ResetAndStopBidi, 512, &bidi));
  StreamTally bidi_tally;
  take_until(host, bidi_tally, kStormCode, [&] { return more.wait_for(0s) == std::future_status::ready; }, 100ms);
  ASSERT_EQ(more.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(more.get(), 512);
  peer.connection->close(0, "done");
  ASSERT_EQ(storm.wait_for(60s), std::future_status::ready);
}

// --- idle peer streams ----------------------------------------------------------------------

bool write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::read(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr int kIdleConnections = 4;
constexpr int kIdleStreamsPerConnection =
    static_cast<int>(nq::limits::peer_bidi_streams + nq::limits::peer_uni_streams);
constexpr int kIdleStreams = kIdleConnections * kIdleStreamsPerConnection;

struct ListenerInfo {
  uint16_t port;
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
};

// The host measured: polls every event; tells the parent its heap once the connections are in
// and again once every stream has delivered its byte.
int idle_stream_host(int to_parent, int from_parent) {
  Host host;
  ListenerInfo info{host.port, {}};
  std::memcpy(info.id, host.me.id, sizeof info.id);
  if (!write_all(to_parent, &info, sizeof info)) return 1;
  std::vector<uint8_t> buf(70000);
  int accepted = 0, data = 0;
  auto take = [&](int32_t timeout_ms) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    if (norvane_quic_next_event(host.rt, timeout_ms, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1)
      return;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED) ++accepted;
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) ++data;
  };
  while (accepted < kIdleConnections) take(100);
  const long before = heap_in_use();
  if (!write_all(to_parent, &before, sizeof before)) return 1;
  while (data < kIdleStreams) take(100);
  for (int i = 0; i < 20; ++i) take(10);  // the last acknowledgements and credit updates
  const long after = heap_in_use();
  if (!write_all(to_parent, &after, sizeof after)) return 1;
  char done = 0;
  read_all(from_parent, &done, 1);
  return 0;
}

// 2048 peer streams that each carried one byte and stay open: what each costs the host.
TEST(StreamBounds, IdlePeerStreamCostsTheHostLittleMemory) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t pid = ::fork();  // this process has one thread yet
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::_exit(idle_stream_host(up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  struct Reap {
    pid_t pid;
    int fds[2];
    ~Reap() {
      ::close(fds[0]);
      ::close(fds[1]);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid, {up[0], down[1]}};
  reliability::Watchdog watchdog(180s);

  ListenerInfo info{};
  ASSERT_TRUE(read_all(up[0], &info, sizeof info));
  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  std::atomic<int> established{0}, closed{0};
  std::mutex mu;
  std::vector<uint64_t> connections;
  Poller poller(rt, [&](const NorvaneQuicEvent& ev, const uint8_t*, uint32_t) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) {
      std::lock_guard lock(mu);
      connections.push_back(ev.connection_id);
      ++established;
    }
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED || ev.kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) ++closed;
  });
  const std::string address = "127.0.0.1:" + std::to_string(info.port);
  std::vector<Identity> clients(kIdleConnections);  // one key per connection
  for (auto& who : clients) {
    const uint64_t ep = reliability::open_endpoint(rt, who, false);
    uint64_t conn = 0;
    ASSERT_EQ(norvane_quic_connection_open(rt, ep, address.c_str(), nullptr, info.id, &conn), 0);
  }
  watchdog.phase("connecting");
  const auto connect_deadline = Clock::now() + 30s;
  while (established < kIdleConnections && Clock::now() < connect_deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(established.load(), kIdleConnections);
  long before = 0, after = 0;
  ASSERT_TRUE(read_all(up[0], &before, sizeof before));

  watchdog.phase("opening streams");
  for (uint64_t conn : connections) {
    for (int i = 0; i < kIdleStreamsPerConnection; ++i) {
      uint64_t stream = 0;
      ASSERT_EQ(norvane_quic_stream_open(rt, conn, i % 2, &stream), 0);
      ASSERT_EQ(norvane_quic_stream_send(rt, stream, reinterpret_cast<const uint8_t*>("x"), 1, 0), 0);
    }
  }
  ASSERT_TRUE(read_all(up[0], &after, sizeof after));
  EXPECT_EQ(closed.load(), 0);
  if (kHeapIsMeasurable) {
    const double per_stream = static_cast<double>(after - before) / kIdleStreams;
    std::printf("%d idle peer streams (one byte each): host heap %.1f MiB -> %.1f MiB, %.0f bytes per stream\n",
                kIdleStreams, mib(before), mib(after), per_stream);
    EXPECT_LT(per_stream, 8192.0);
  }
  const char done = 'd';
  write_all(down[1], &done, 1);
  poller.stop();
  norvane_quic_runtime_close(rt);
}

// --- an abort while the write waits for credit ------------------------------------------------

// The host writes 64 MiB to a peer that reads nothing, so the write soon waits for flow-control
// credit; then it aborts the stream. The reset goes out at once: the peer reads no byte of the
// write beyond what its window had let through, sees the host's code, and the host lets go of
// the write's buffer.
class AbortWhileBlocked : public ::testing::TestWithParam<bool> {};

TEST_P(AbortWhileBlocked, ResetsAtOnceAndReleasesTheWrite) {
  const bool bidirectional = GetParam();
  constexpr int32_t kWrite = 64 << 20;
  constexpr long kWindowBound = 24L << 20;  // the peer's stream window and the sender's own bound
  reliability::Watchdog watchdog(180s);
  Host host;
  TransportPeer peer(host);
  ASSERT_TRUE(peer.connection);
  const NorvaneQuicEvent accepted = host.wait_for(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED);
  ASSERT_NE(accepted.kind, 0u);

  // The peer takes the stream, reads its first byte, then reads nothing until the host aborted.
  std::promise<void> aborted;
  auto reader = peer.spawn([](std::shared_ptr<nq::transport::ConnectionCore> connection, bool bidirectional,
                              std::shared_future<void> aborted) -> asio::awaitable<std::pair<long, uint64_t>> {
    std::optional<nq::transport::RecvStream> recv;
    std::optional<nq::transport::SendStream> send;
    if (bidirectional) {
      auto streams = co_await connection->accept_bidi();
      if (!streams) co_return std::pair<long, uint64_t>{-1, 0};
      send.emplace(std::move(streams.value().first));
      recv.emplace(std::move(streams.value().second));
    } else {
      auto stream = co_await connection->accept_uni();
      if (!stream) co_return std::pair<long, uint64_t>{-1, 0};
      recv.emplace(std::move(stream).value());
    }
    std::vector<uint8_t> buf(65536);
    long bytes = 0;
    const auto first = co_await recv->read(std::span(buf.data(), 1));
    if (first.kind != nq::transport::ReadResult::Kind::Data) co_return std::pair<long, uint64_t>{-2, 0};
    bytes += 1;
    // Without reading, until the host has aborted: the write stays blocked meanwhile.
    while (aborted.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    for (;;) {
      const auto r = co_await recv->read(buf);
      if (r.kind == nq::transport::ReadResult::Kind::Data) {
        bytes += static_cast<long>(r.bytes);
        continue;
      }
      co_return std::pair<long, uint64_t>{bytes, r.kind == nq::transport::ReadResult::Kind::Reset ? r.code : 0};
    }
  }(peer.connection, bidirectional, aborted.get_future().share()));

  const long baseline = heap_in_use();
  uint64_t stream = 0;
  ASSERT_EQ(norvane_quic_stream_open(host.rt, accepted.connection_id, bidirectional ? 1 : 0, &stream), 0);
  {
    std::vector<uint8_t> data(kWrite, 0x5a);
    ASSERT_EQ(norvane_quic_stream_send(host.rt, stream, data.data(), kWrite, 1), 0);
  }
  // Long enough for the peer's window to fill on any machine; the figures below do not depend on it.
  std::this_thread::sleep_for(300ms);
  watchdog.phase("abort");
  norvane_quic_stream_close(host.rt, stream, 5);
  NorvaneQuicEvent ev;
  uint32_t len = 0;
  ASSERT_EQ(norvane_quic_next_event(host.rt, 0, &ev, nullptr, 0, &len), 1);
  EXPECT_EQ(ev.kind, NORVANE_QUIC_EVENT_STREAM_CLOSED);
  EXPECT_EQ(ev.stream_id, stream);
  EXPECT_EQ(ev.code, 5u);
  aborted.set_value();

  watchdog.phase("peer reads to the reset");
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  const auto [bytes, code] = reader.get();
  EXPECT_EQ(code, 5u);
  EXPECT_GT(bytes, 0);
  EXPECT_LT(bytes, kWindowBound) << "the peer received the aborted write after the abort";
  std::printf("%s stream aborted while its 64 MiB write waited: the peer read %.1f MiB\n",
              bidirectional ? "bidirectional" : "unidirectional", mib(bytes));
  if (kHeapIsMeasurable) {
    // Once the peer has seen the reset, nothing of the write is needed any more.
    const long held = heap_held_above(baseline, kWindowBound);
    std::printf("the host still holds %.1f MiB\n", mib(held));
    EXPECT_LT(held, kWindowBound);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AbortWhileBlocked, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Bidirectional" : "Unidirectional");
                         });

// --- streams aborted before they could open ---------------------------------------------------

// The client's streams fill the server's stream limit and stay open; then the client opens
// streams, queues a large write on each and aborts them, again and again. Each abort reports the
// stream closed at once, and its open ends with it: it keeps neither the write nor a task, and
// when the server gives credit back later no aborted stream reaches it.
class AbortBeforeOpen : public ::testing::TestWithParam<bool> {};

TEST_P(AbortBeforeOpen, TheOpenEndsWithTheStreamAndNothingReachesThePeer) {
  const bool bidirectional = GetParam();
  const int limit = static_cast<int>(bidirectional ? nq::limits::peer_bidi_streams : nq::limits::peer_uni_streams);
  constexpr int kAborted = 256;
  constexpr int32_t kQueued = 512 * 1024;
  reliability::Watchdog watchdog(180s);
  NorvaneQuicRuntime *srt = nullptr, *crt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&srt), 0);
  ASSERT_EQ(norvane_quic_runtime_open(&crt), 0);
  Identity sid, cid;
  std::string saddr;
  reliability::open_endpoint(srt, sid, true, &saddr);
  const uint64_t cep = reliability::open_endpoint(crt, cid, false);

  std::atomic<int> server_opened{0};
  Poller server(srt, [&](const NorvaneQuicEvent& ev, const uint8_t*, uint32_t) {
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_OPENED) ++server_opened;
    // A bidirectional stream's slot comes back once this side is finished too (a unidirectional
    // one has ended by itself: the call finds nothing).
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA && (ev.flags & NORVANE_QUIC_FLAG_FIN))
      norvane_quic_stream_close(srt, ev.stream_id, 0);
  });
  std::atomic<uint64_t> conn{0};
  std::atomic<int> closed_ok{0}, closed_aborted{0}, closed_other{0};
  Poller client(crt, [&](const NorvaneQuicEvent& ev, const uint8_t*, uint32_t) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) conn = ev.connection_id;
    if (ev.kind != NORVANE_QUIC_EVENT_STREAM_CLOSED) return;
    ++(ev.code == 0 ? closed_ok : ev.code == 7 ? closed_aborted : closed_other);
  });
  uint64_t pending = 0;
  ASSERT_EQ(norvane_quic_connection_open(crt, cep, saddr.c_str(), nullptr, sid.id, &pending), 0);
  const auto est_deadline = Clock::now() + 20s;
  while (conn == 0 && Clock::now() < est_deadline) std::this_thread::sleep_for(5ms);
  ASSERT_NE(conn.load(), 0u);

  watchdog.phase("filling the server's limit");
  std::vector<uint64_t> holding(static_cast<std::size_t>(limit));
  for (auto& s : holding) {
    ASSERT_EQ(norvane_quic_stream_open(crt, conn, bidirectional, &s), 0);
    ASSERT_EQ(norvane_quic_stream_send(crt, s, reinterpret_cast<const uint8_t*>("h"), 1, 0), 0);
  }
  const auto fill_deadline = Clock::now() + 30s;
  while (server_opened < limit && Clock::now() < fill_deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_opened.load(), limit);

  watchdog.phase("aborting before open");
  const long baseline = heap_in_use();
  std::vector<uint8_t> data(kQueued, 0x33);
  for (int i = 0; i < kAborted; ++i) {
    uint64_t s = 0;
    ASSERT_EQ(norvane_quic_stream_open(crt, conn, bidirectional, &s), 0);
    ASSERT_EQ(norvane_quic_stream_send(crt, s, data.data(), kQueued, 1), 0);
    norvane_quic_stream_close(crt, s, 7);
  }
  const auto abort_deadline = Clock::now() + 30s;
  while (closed_aborted < kAborted && Clock::now() < abort_deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closed_aborted.load(), kAborted);
  if (kHeapIsMeasurable) {
    const long held = heap_held_above(baseline, 32L << 20);
    std::printf("%d %s streams aborted before they could open, with %.1f MiB queued in all: %.1f MiB still held\n",
                kAborted, bidirectional ? "bidirectional" : "unidirectional",
                mib(static_cast<long>(kAborted) * kQueued), mib(held));
    EXPECT_LT(held, 32L << 20);
  }

  watchdog.phase("credit back");
  for (uint64_t s : holding) norvane_quic_stream_close(crt, s, 0);
  const auto back_deadline = Clock::now() + 60s;
  while (closed_ok < limit && Clock::now() < back_deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(closed_ok.load(), limit);
  // A last stream, opened after the aborted ones: once it is through, so would they be.
  uint64_t marker = 0;
  ASSERT_EQ(norvane_quic_stream_open(crt, conn, bidirectional, &marker), 0);
  ASSERT_EQ(norvane_quic_stream_send(crt, marker, reinterpret_cast<const uint8_t*>("m"), 1, 1), 0);
  const auto marker_deadline = Clock::now() + 30s;
  while (closed_ok < limit + 1 && Clock::now() < marker_deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closed_ok.load(), limit + 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_opened.load(), limit + 1) << "aborted streams reached the peer";
  EXPECT_EQ(closed_other.load(), 0);
  client.stop();
  server.stop();
  norvane_quic_runtime_close(crt);
  norvane_quic_runtime_close(srt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AbortBeforeOpen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Bidirectional" : "Unidirectional");
                         });

}  // namespace
