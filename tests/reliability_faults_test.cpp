// Faults through the C interface: a runtime closed in the middle of heavy traffic, a peer process
// killed with SIGKILL, and a host that stops polling while its peer keeps sending.
//
// The peer of the last two lives in a child process forked at the start of the test, while this
// process has only one thread (ctest runs every test in a process of its own).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvane_quic.h"
#include "reliability_support.hpp"

namespace {

using namespace reliability;
using namespace std::chrono_literals;

constexpr int32_t kChunk = 65536;

// The byte at offset i of every stream these tests send, so the receiver can check order.
uint8_t pattern_at(uint64_t i) { return static_cast<uint8_t>((i * 131 + i / 65521) & 0xff); }

void fill_pattern(std::vector<uint8_t>& buf, uint64_t offset) {
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = pattern_at(offset + i);
}

// --- the child process ----------------------------------------------------------------------

struct ListenerInfo {
  uint16_t port;
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
};

// What the stalled child reports once it has drained its stream.
struct DrainReport {
  uint64_t bytes;
  uint64_t datagrams;
  uint32_t in_order;  // 1 when every byte matched the pattern
  uint32_t finished;  // 1 when the stream's end arrived
};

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

// A child process and the two pipes to it; killed and reaped on destruction.
class Child {
 public:
  // body(to_parent, from_parent) runs in the child, which then exits.
  template <typename Body>
  explicit Child(Body body) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::_exit(body(up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  ~Child() {
    kill();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  pid_t pid() const { return pid_; }
  int from_child() const { return from_child_; }
  int to_child() const { return to_child_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

// Opens a listener in the child's own runtime and tells the parent where it is.
NorvaneQuicRuntime* child_listen(int to_parent) {
  NorvaneQuicRuntime* rt = nullptr;
  if (norvane_quic_runtime_open(&rt) != 0) return nullptr;
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  ListenerInfo info{};
  uint64_t ep = 0;
  if (norvane_quic_generate_seed(seed) != 0 || norvane_quic_peer_id_from_seed(seed, info.id, nullptr) != 0 ||
      norvane_quic_endpoint_open(rt, "127.0.0.1:0", seed, 1, NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0, &ep,
                                 &info.port, nullptr) != 0 ||
      !write_all(to_parent, &info, sizeof info)) {
    return nullptr;
  }
  return rt;
}

// Echoes every stream and datagram until killed.
int echo_child(int to_parent, int) {
  NorvaneQuicRuntime* rt = child_listen(to_parent);
  if (rt == nullptr) return 1;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    if (norvane_quic_next_event(rt, -1, &ev, buf.data(), kChunk, &len) != 1) continue;
    if (ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED)
      norvane_quic_connection_send_datagram(rt, ev.connection_id, buf.data(), static_cast<int32_t>(len));
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA)
      norvane_quic_stream_send(rt, ev.stream_id, buf.data(), static_cast<int32_t>(len), ev.flags & NORVANE_QUIC_FLAG_FIN);
  }
}

// Polls until the first stream data, then stops polling until the parent says "go"; then drains
// the stream to its end, checking every byte, and reports.
int stalling_child(int to_parent, int from_parent) {
  NorvaneQuicRuntime* rt = child_listen(to_parent);
  if (rt == nullptr) return 1;
  std::vector<uint8_t> buf(kChunk);
  DrainReport report{0, 0, 1, 0};
  auto take = [&](int32_t timeout_ms) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    const int32_t rc = norvane_quic_next_event(rt, timeout_ms, &ev, buf.data(), kChunk, &len);
    if (rc != 1) return rc;
    if (ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED) ++report.datagrams;
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) {
      if (ev.flags & NORVANE_QUIC_FLAG_FIN) report.finished = 1;
      for (uint32_t i = 0; i < len; ++i)
        if (buf[i] != pattern_at(report.bytes + i)) report.in_order = 0;
      report.bytes += len;
    }
    return rc;
  };
  while (report.bytes == 0) take(100);
  const char stalled = 's';
  if (!write_all(to_parent, &stalled, 1)) return 1;
  char go = 0;
  if (!read_all(from_parent, &go, 1)) return 1;
  while (!report.finished) {
    if (take(30000) != 1) break;  // nothing for 30 s: report what arrived
  }
  if (!write_all(to_parent, &report, sizeof report)) return 1;
  read_all(from_parent, &go, 1);  // stays up until the parent has read the report
  return 0;
}

// Peak and current resident set of a process, in bytes (VmHWM, VmRSS).
struct Rss {
  long peak = 0;
  long now = 0;
};

Rss rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Rss rss;
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kib) rss.peak = kib * 1024;
    else if (key == "VmRSS:" && status >> kib) rss.now = kib * 1024;
  }
  return rss;
}

// Waits for an event of `kind` about `conn` (any connection when 0) on a host's queue, keeping
// what it polls on the way in `seen` when given.
bool wait_event(NorvaneQuicRuntime* rt, uint32_t kind, uint64_t conn, std::chrono::milliseconds limit,
                NorvaneQuicEvent* out = nullptr, std::string* payload = nullptr,
                std::vector<NorvaneQuicEvent>* seen = nullptr) {
  const auto deadline = Clock::now() + limit;
  std::vector<uint8_t> buf(kChunk);
  while (Clock::now() < deadline) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    if (norvane_quic_next_event(rt, 50, &ev, buf.data(), kChunk, &len) != 1) continue;
    if (seen) seen->push_back(ev);
    if (ev.kind != kind || (conn != 0 && ev.connection_id != conn)) continue;
    if (out) *out = ev;
    if (payload) payload->assign(reinterpret_cast<const char*>(buf.data()), len);
    return true;
  }
  return false;
}

// Connects a fresh client endpoint of `rt` to the child's listener; the connection once
// established, or 0.
uint64_t connect_to_listener(NorvaneQuicRuntime* rt, const ListenerInfo& info) {
  Identity me;
  const uint64_t ep = open_endpoint(rt, me, false);
  const std::string addr = "127.0.0.1:" + std::to_string(info.port);
  uint64_t conn = 0;
  if (norvane_quic_connection_open(rt, ep, addr.c_str(), nullptr, info.id, &conn) != 0) return 0;
  if (!wait_event(rt, NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED, conn, 10s)) return 0;
  return conn;
}

// --- the runtime closed under heavy traffic ---------------------------------------------------

// Two runtimes in this process carry streams both ways and datagrams on several connections; one
// of them is closed while its queues are full and its tasks are mid-transfer. The close must end
// within its 5-second bound, the other side must see every connection end well before its idle
// timeout, and nothing may leak (the sanitizer builds check that at exit).
class RuntimeClosedUnderTraffic : public ::testing::TestWithParam<bool> {};

TEST_P(RuntimeClosedUnderTraffic, ReturnsWithinItsBoundAndThePeerSeesEveryConnectionEnd) {
  const bool close_receiver = GetParam();
  constexpr int kConnections = 3;
  Watchdog watchdog(120s);

  NorvaneQuicRuntime *receiver = nullptr, *sender = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&receiver), 0);
  ASSERT_EQ(norvane_quic_runtime_open(&sender), 0);
  Identity receiver_id, sender_id;
  std::string addr;
  ASSERT_NE(open_endpoint(receiver, receiver_id, true, &addr), 0u);
  const uint64_t sender_ep = open_endpoint(sender, sender_id, false);

  std::atomic<uint64_t> received{0}, echoed_back{0};
  std::atomic<int> receiver_closed{0}, sender_closed{0};
  std::mutex mu;
  std::vector<uint64_t> streams;  // the sender's, under mu

  // The receiver echoes what it can (a full send queue drops the echo: only the load matters).
  auto receiver_poller = std::make_unique<Poller>(receiver, [&](const NorvaneQuicEvent& ev, const uint8_t* p,
                                                                uint32_t len) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ++receiver_closed;
    if (ev.kind == NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED)
      norvane_quic_connection_send_datagram(receiver, ev.connection_id, p, static_cast<int32_t>(len));
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) {
      received += len;
      norvane_quic_stream_send(receiver, ev.stream_id, p, static_cast<int32_t>(len), 0);
    }
  });
  auto sender_poller = std::make_unique<Poller>(sender, [&](const NorvaneQuicEvent& ev, const uint8_t*, uint32_t len) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ++sender_closed;
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_DATA) echoed_back += len;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) {
      uint64_t stream = 0;
      EXPECT_EQ(norvane_quic_stream_open(sender, ev.connection_id, 1, &stream), 0);
      std::lock_guard lock(mu);
      streams.push_back(stream);
    }
  });
  std::vector<uint64_t> conns(kConnections);
  for (auto& c : conns)
    ASSERT_EQ(norvane_quic_connection_open(sender, sender_ep, addr.c_str(), nullptr, receiver_id.id, &c), 0);

  // Writers keep every stream's send queue full and send datagrams alongside.
  watchdog.phase("traffic");
  std::atomic<bool> stop_writing{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(kChunk);
    fill_pattern(chunk, 0);
    while (!stop_writing) {
      std::vector<uint64_t> now;
      {
        std::lock_guard lock(mu);
        now = streams;
      }
      bool queued = false;
      for (uint64_t s : now) queued |= norvane_quic_stream_send(sender, s, chunk.data(), kChunk, 0) == 0;
      for (uint64_t c : conns) norvane_quic_connection_send_datagram(sender, c, chunk.data(), 1200);
      if (!queued) std::this_thread::sleep_for(1ms);  // every queue full: let the drivers drain
    }
  });
  const auto traffic_deadline = Clock::now() + 30s;
  while ((received < (64u << 20) || echoed_back < (8u << 20)) && Clock::now() < traffic_deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(received.load(), 64u << 20) << "too little traffic before the close";

  // The host stops calling the runtime it closes (a handle must not be used once its close has
  // returned); the runtime itself stays busy: its queues are full and the peer keeps sending.
  NorvaneQuicRuntime* closed = close_receiver ? receiver : sender;
  NorvaneQuicRuntime* survivor = close_receiver ? sender : receiver;
  std::atomic<int>& survivor_closed = close_receiver ? sender_closed : receiver_closed;
  if (close_receiver) {
    receiver_poller->stop();
  } else {
    stop_writing = true;
    writer.join();
    sender_poller->stop();
  }
  std::this_thread::sleep_for(200ms);  // lets the event queue fill up
  watchdog.phase("close");
  const auto close_start = Clock::now();
  norvane_quic_runtime_close(closed);
  const double close_ms = ms_since(close_start);
  EXPECT_LT(close_ms, 6000.0);

  watchdog.phase("peer sees the ends");
  const auto end_start = Clock::now();
  while (survivor_closed < kConnections && Clock::now() < end_start + 20s) std::this_thread::sleep_for(10ms);
  const double ends_ms = ms_since(end_start);
  EXPECT_EQ(survivor_closed.load(), kConnections);

  stop_writing = true;
  if (writer.joinable()) writer.join();
  receiver_poller.reset();
  sender_poller.reset();
  norvane_quic_runtime_close(survivor);
  std::printf("closed the %s after %.1f MiB received and %.1f MiB echoed: close took %.0f ms, the peer saw %d of %d "
              "connections end within %.0f ms\n",
              close_receiver ? "receiving runtime" : "sending runtime", received.load() / 1048576.0,
              echoed_back.load() / 1048576.0, close_ms, survivor_closed.load(), kConnections, ends_ms);
}

INSTANTIATE_TEST_SUITE_P(ReliabilityFaults, RuntimeClosedUnderTraffic, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Receiver" : "Sender"; });

// --- a peer killed with SIGKILL ---------------------------------------------------------------

// A killed process sends nothing more, not even a close: the connection ends by the idle timeout
// (30 s), with code 1 "timed out", its open stream ending first.
TEST(ReliabilityFaultsSlow, PeerKilledWithSigkillIsDetectedByTheIdleTimeout) {
  Child child(echo_child);
  ASSERT_GT(child.pid(), 0);
  ListenerInfo info{};
  ASSERT_TRUE(read_all(child.from_child(), &info, sizeof info));
  Watchdog watchdog(90s);

  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  const uint64_t conn = connect_to_listener(rt, info);
  ASSERT_NE(conn, 0u);
  uint64_t stream = 0;
  ASSERT_EQ(norvane_quic_stream_open(rt, conn, 1, &stream), 0);
  const uint8_t hello[] = "hello";
  ASSERT_EQ(norvane_quic_stream_send(rt, stream, hello, sizeof hello, 0), 0);
  NorvaneQuicEvent data{};
  ASSERT_TRUE(wait_event(rt, NORVANE_QUIC_EVENT_STREAM_DATA, conn, 10s, &data));
  EXPECT_EQ(data.stream_id, stream);

  watchdog.phase("killed");
  child.kill();
  const auto killed_at = Clock::now();
  NorvaneQuicEvent closed{};
  std::string reason;
  std::vector<NorvaneQuicEvent> seen;
  ASSERT_TRUE(wait_event(rt, NORVANE_QUIC_EVENT_CONNECTION_CLOSED, conn, 60s, &closed, &reason, &seen));
  const double detected_s = ms_since(killed_at) / 1000.0;
  EXPECT_EQ(closed.code, 1u);
  EXPECT_EQ(reason, "timed out");
  EXPECT_EQ(std::memcmp(closed.peer_id, info.id, sizeof info.id), 0);
  EXPECT_GE(detected_s, 25.0);
  EXPECT_LE(detected_s, 40.0);
  bool stream_closed_first = false;
  for (const auto& ev : seen)
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_CLOSED && ev.stream_id == stream) stream_closed_first = true;
  EXPECT_TRUE(stream_closed_first);
  norvane_quic_runtime_close(rt);
  std::printf("peer killed with SIGKILL: connection closed after %.1f s, code %llu \"%s\"\n", detected_s,
              static_cast<unsigned long long>(closed.code), reason.c_str());
}

// --- a host that stops polling ----------------------------------------------------------------

// The host in the child stops polling once its stream's data begins; for 10 s this process keeps
// the stream's send queue full and sends datagrams. The stalled host's memory must stay bounded:
// its event queue holds at most 4096 data events of at most 64 KiB each, and flow control holds
// the rest at the sender. Then the host polls again and the stream arrives whole and in order.
TEST(ReliabilityFaults, StalledHostKeepsMemoryBoundedWhileThePeerKeepsSending) {
  Child child(stalling_child);
  ASSERT_GT(child.pid(), 0);
  ListenerInfo info{};
  ASSERT_TRUE(read_all(child.from_child(), &info, sizeof info));
  Watchdog watchdog(120s);

  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  const uint64_t conn = connect_to_listener(rt, info);
  ASSERT_NE(conn, 0u);
  uint64_t stream = 0;
  ASSERT_EQ(norvane_quic_stream_open(rt, conn, 0, &stream), 0);

  std::atomic<int> closed_early{0};
  Poller poller(rt, [&](const NorvaneQuicEvent& ev, const uint8_t*, uint32_t) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ++closed_early;
  });

  std::vector<uint8_t> chunk(kChunk);
  uint64_t sent = 0;
  uint64_t datagrams = 0;
  auto send_for = [&](std::chrono::milliseconds how_long, bool fin_at_end) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      fill_pattern(chunk, sent);
      const int32_t rc = norvane_quic_stream_send(rt, stream, chunk.data(), kChunk, 0);
      if (rc == 0) sent += kChunk;
      if (norvane_quic_connection_send_datagram(rt, conn, chunk.data(), 1200) == 0) ++datagrams;
      if (rc == NORVANE_QUIC_ERR_QUEUE_FULL) std::this_thread::sleep_for(1ms);
      else if (rc != 0) ADD_FAILURE() << "stream_send returned " << rc;
    }
    if (!fin_at_end) return;
    int32_t rc = NORVANE_QUIC_ERR_QUEUE_FULL;
    for (int tries = 0; rc == NORVANE_QUIC_ERR_QUEUE_FULL && tries < 20000; ++tries) {
      rc = norvane_quic_stream_send(rt, stream, nullptr, 0, 1);
      if (rc == NORVANE_QUIC_ERR_QUEUE_FULL) std::this_thread::sleep_for(1ms);  // the queue drains as the host reads
    }
    EXPECT_EQ(rc, 0);
  };

  watchdog.phase("until the host stalls");
  std::atomic<char> stalled{0};
  std::thread stall_reader([&] {
    char c = 0;
    if (read_all(child.from_child(), &c, 1)) stalled = c;
  });
  const auto stall_deadline = Clock::now() + 20s;
  while (stalled == 0 && Clock::now() < stall_deadline) send_for(10ms, false);
  stall_reader.join();
  ASSERT_EQ(stalled.load(), 's');
  const Rss before = rss_of(child.pid());

  watchdog.phase("stalled");
  const uint64_t sent_before = sent;
  long peak_sampled = 0;
  for (int i = 0; i < 100; ++i) {  // 10 s
    send_for(100ms, false);
    peak_sampled = std::max(peak_sampled, rss_of(child.pid()).now);
  }
  const Rss after = rss_of(child.pid());
  const uint64_t sent_while_stalled = sent - sent_before;
  EXPECT_EQ(closed_early.load(), 0);

  watchdog.phase("drain");
  const char go = 'g';
  ASSERT_TRUE(write_all(child.to_child(), &go, 1));
  DrainReport report{};
  std::thread drainer([&] { read_all(child.from_child(), &report, sizeof report); });
  send_for(0ms, true);
  drainer.join();
  EXPECT_EQ(report.bytes, sent);
  EXPECT_EQ(report.in_order, 1u);
  EXPECT_EQ(report.finished, 1u);
  write_all(child.to_child(), &go, 1);

  const long growth = std::max(after.peak, peak_sampled) - before.now;
  // 4096 queued data events of 64 KiB, the 64 MiB connection window, and room for the allocator.
  const long bound = 4096L * kChunk + (64L << 20) + (64L << 20);
  std::printf("stalled host for 10 s: peer queued %.1f MiB meanwhile (%.1f MiB in all, %llu datagrams); "
              "resident set %.1f MiB when the host stalled, peak %.1f MiB (growth %.1f MiB, bound %.1f MiB); "
              "afterwards %.1f MiB and %llu datagrams arrived, stream %s\n",
              sent_while_stalled / 1048576.0, sent / 1048576.0, static_cast<unsigned long long>(datagrams),
              before.now / 1048576.0, std::max(after.peak, peak_sampled) / 1048576.0, growth / 1048576.0,
              bound / 1048576.0, report.bytes / 1048576.0, static_cast<unsigned long long>(report.datagrams),
              report.in_order ? "whole and in order" : "DAMAGED");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory and quarantine make resident sizes meaningless.
  EXPECT_LT(growth, bound);
#endif
  poller.stop();
  norvane_quic_runtime_close(rt);
}

}  // namespace
