// The library between two hosts in their own network namespaces, over a path that loses packets
// (nftables), delays, jitters, reorders and duplicates them (a vde wire), or goes silent for a
// while or for good. Each case: handshake, a 16 MiB stream that must arrive byte-exact, and
// datagrams that must arrive intact or not at all; its goodput is printed. Real sockets, real
// handshakes, only the public C interface. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lab_host.hpp"
#include "network_lab.hpp"
#include "norvane_quic.h"
#include "reliability_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using impaired::Host;
using impaired::Lab;

constexpr std::size_t kStreamBytes = 16u << 20;
constexpr std::size_t kWriteBytes = 64u << 10;
constexpr int kDatagrams = 500;
constexpr std::size_t kDatagramBytes = 1000;  // below every path's limit from the first packet
constexpr auto kDatagramPace = 4ms;
constexpr auto kStallLimit = 20s;  // longer than the blackhole case's silence and its recovery
constexpr auto kTransferLimit = 120s;
constexpr const char* kTimedOut = "timed out";  // the library's reason for an idle timeout

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A stuck case aborts with its phase named; the lab's signal handler then removes the namespaces
// and stops the wire.
using reliability::Watchdog;

const std::vector<uint8_t>& stream_content() {
  static const std::vector<uint8_t> bytes = impaired::random_bytes(kStreamBytes, 20261224);
  return bytes;
}

uint64_t fnv1a(const uint8_t* p, std::size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A datagram: index (4 bytes), body length (4), body derived from the index, FNV-1a of all before.
std::vector<uint8_t> make_datagram(uint32_t index, std::size_t size) {
  std::vector<uint8_t> d(size);
  const uint32_t body = static_cast<uint32_t>(size - 16);
  std::memcpy(d.data(), &index, 4);
  std::memcpy(d.data() + 4, &body, 4);
  for (uint32_t i = 0; i < body; ++i) d[8 + i] = static_cast<uint8_t>(index * 131u + i * 7u + 1u);
  const uint64_t sum = fnv1a(d.data(), 8 + body);
  std::memcpy(d.data() + 8 + body, &sum, 8);
  return d;
}

// The index of an intact datagram, or -1.
int64_t check_datagram(const uint8_t* p, uint32_t len) {
  if (len < 16) return -1;
  uint32_t index = 0, body = 0;
  std::memcpy(&index, p, 4);
  std::memcpy(&body, p + 4, 4);
  if (body != len - 16 || index >= static_cast<uint32_t>(kDatagrams)) return -1;
  uint64_t sum = 0;
  std::memcpy(&sum, p + 8 + body, 8);
  if (sum != fnv1a(p, 8 + body)) return -1;
  const auto expected = make_datagram(index, len);
  return std::memcmp(expected.data(), p, len) == 0 ? index : -1;
}

using reliability::Identity;

struct Closed {
  uint64_t code = 0;
  std::string reason;
  Clock::time_point at;
};

// Everything both hosts observe, under one lock; waits wake on every event.
struct Observed {
  std::mutex mu;
  std::condition_variable changed;
  // Host A (client).
  std::map<uint64_t, Clock::time_point> established;
  std::map<uint64_t, Closed> client_closed;
  // Host B (server).
  int accepted = 0;
  bool client_id_matches = false;
  std::size_t stream_offset = 0;
  std::size_t stream_mismatch_at = SIZE_MAX;
  bool fin = false;
  Clock::time_point fin_at;
  std::set<int64_t> datagrams;
  int corrupt_datagrams = 0, duplicate_datagrams = 0;
  std::map<uint64_t, Closed> server_closed;

  template <class Pred>
  bool wait_until(Clock::time_point deadline, Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_until(lock, deadline, pred);
  }
};

enum class Path { Veth, Wire };

struct Case {
  const char* name;
  Path path;
  int loss_percent;                  // nftables, on each host's input
  std::vector<std::string> wire;     // wirefilter options (Path::Wire)
  std::chrono::milliseconds blackhole_mid_transfer;  // 0: none
  bool blackhole_past_idle_timeout;
  int watchdog_seconds;
};

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void run_case(const Case& c) {
  Watchdog watchdog(std::chrono::seconds(c.watchdog_seconds));
  Lab lab(c.name);
  const bool wire = c.path == Path::Wire;
  if (wire) lab.add_wire(c.wire);
  const char* address_a = wire ? Lab::kWireA : Lab::kVethA;
  const char* address_b = wire ? Lab::kWireB : Lab::kVethB;
  watchdog.phase("path check");
  lab.wait_reachable(address_b, 5s);
  lab.set_loss(c.loss_percent);

  Observed seen;
  const std::vector<uint8_t>& content = stream_content();
  const Identity server_identity, client_identity;
  Host server(lab.ns_b(), address_b, true, server_identity, [&](const NorvaneQuicEvent& ev, const uint8_t* p, uint32_t len) {
    std::lock_guard lock(seen.mu);
    switch (ev.kind) {
      case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
        ++seen.accepted;
        seen.client_id_matches = std::memcmp(ev.peer_id, client_identity.id, NORVANE_QUIC_PEER_ID_LEN) == 0;
        break;
      case NORVANE_QUIC_EVENT_STREAM_DATA:
        if (seen.stream_mismatch_at == SIZE_MAX &&
            (seen.stream_offset + len > content.size() ||
             std::memcmp(content.data() + seen.stream_offset, p, len) != 0))
          seen.stream_mismatch_at = seen.stream_offset;
        seen.stream_offset += len;
        if (ev.flags & NORVANE_QUIC_FLAG_FIN) {
          seen.fin = true;
          seen.fin_at = Clock::now();
        }
        break;
      case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED: {
        const int64_t index = check_datagram(p, len);
        if (index < 0) ++seen.corrupt_datagrams;
        else if (!seen.datagrams.insert(index).second) ++seen.duplicate_datagrams;
        break;
      }
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        seen.server_closed[ev.connection_id] = {ev.code, std::string(reinterpret_cast<const char*>(p), len),
                                                Clock::now()};
        break;
      default: break;
    }
    seen.changed.notify_all();
  });
  Host client(lab.ns_a(), address_a, false, client_identity, [&](const NorvaneQuicEvent& ev, const uint8_t* p, uint32_t len) {
    std::lock_guard lock(seen.mu);
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) seen.established[ev.connection_id] = Clock::now();
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED)
      seen.client_closed[ev.connection_id] = {ev.code, std::string(reinterpret_cast<const char*>(p), len),
                                              Clock::now()};
    seen.changed.notify_all();
  });
  ASSERT_TRUE(server.ready() && client.ready());

  // --- handshake ---
  watchdog.phase("handshake");
  const auto open_at = Clock::now();
  uint64_t conn = 0;
  ASSERT_EQ(norvane_quic_connection_open(client.rt(), client.endpoint(), server.address.c_str(), nullptr,
                                         server_identity.id, &conn),
            0);
  // ngtcp2 gives a handshake 10 s; the wait only has to be longer.
  const bool established = seen.wait_until(Clock::now() + 15s, [&] {
    return seen.established.count(conn) != 0 || seen.client_closed.count(conn) != 0;
  });
  Clock::time_point established_at;
  {
    std::lock_guard lock(seen.mu);
    ASSERT_TRUE(established && seen.established.count(conn))
        << c.name << ": handshake failed: "
        << (seen.client_closed.count(conn) ? seen.client_closed[conn].reason : std::string("no outcome in 15 s"));
    established_at = seen.established[conn];
  }
  const double handshake_ms = std::chrono::duration<double, std::milli>(established_at - open_at).count();
  seen.wait_until(Clock::now() + 5s, [&] { return seen.accepted > 0; });
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.accepted, 1);
    EXPECT_TRUE(seen.client_id_matches) << "the server saw another PeerId than the client's";
  }

  // --- datagrams, sent while the stream competes for the same path ---
  int32_t max_datagram = 0;
  ASSERT_EQ(norvane_quic_connection_max_datagram_size(client.rt(), conn, &max_datagram), 0);
  ASSERT_GE(max_datagram, static_cast<int32_t>(kDatagramBytes));
  std::atomic<int> datagrams_sent{0}, datagram_refusals{0};
  std::thread datagram_sender([&] {
    for (uint32_t i = 0; i < static_cast<uint32_t>(kDatagrams); ++i) {
      const auto d = make_datagram(i, kDatagramBytes);
      const int32_t rc = norvane_quic_connection_send_datagram(client.rt(), conn, d.data(), static_cast<int32_t>(d.size()));
      if (rc == 0) ++datagrams_sent;
      else ++datagram_refusals;
      std::this_thread::sleep_for(kDatagramPace);
    }
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } join_sender{datagram_sender};

  // --- the stream: 16 MiB on a unidirectional stream, finished with the last write ---
  watchdog.phase("stream transfer");
  const auto transfer_start = Clock::now();
  uint64_t stream = 0;
  ASSERT_EQ(norvane_quic_stream_open(client.rt(), conn, 0, &stream), 0);
  for (std::size_t off = 0; off < kStreamBytes; off += kWriteBytes) {
    const bool last = off + kWriteBytes >= kStreamBytes;
    int32_t rc;
    while ((rc = norvane_quic_stream_send(client.rt(), stream, content.data() + off,
                                          static_cast<int32_t>(kWriteBytes), last ? 1 : 0)) == -3)
      std::this_thread::sleep_for(1ms);  // 256 writes queued: the library asks to retry later
    ASSERT_EQ(rc, 0) << "stream_send at offset " << off;
  }

  double silent_seconds = 0;
  if (c.blackhole_mid_transfer.count() > 0) {
    watchdog.phase("waiting for a quarter of the stream before the blackhole");
    ASSERT_TRUE(seen.wait_until(Clock::now() + 60s, [&] { return seen.stream_offset >= kStreamBytes / 4; }));
    watchdog.phase("blackhole mid-transfer");
    lab.set_blackhole(true);
    const auto silent_from = Clock::now();
    std::this_thread::sleep_for(100ms);  // what was already queued in the receiver's kernel lands
    std::size_t during;
    {
      std::lock_guard lock(seen.mu);
      during = seen.stream_offset;
    }
    std::this_thread::sleep_for(c.blackhole_mid_transfer - 100ms);
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.stream_offset, during) << "data arrived through the blackhole";
    }
    lab.set_blackhole(false);
    silent_seconds = seconds_since(silent_from);
    watchdog.phase("stream transfer after the blackhole");
  }

  // A stalled transfer fails as soon as it has made no progress for kStallLimit, rather than at
  // the end of the overall limit.
  bool finished = false, stalled = false;
  std::size_t progress = SIZE_MAX;
  auto progress_at = Clock::now();
  while (!finished && !stalled) {
    finished = seen.wait_until(Clock::now() + 1s, [&] { return seen.fin || !seen.client_closed.empty(); });
    std::lock_guard lock(seen.mu);
    if (seen.stream_offset != progress) {
      progress = seen.stream_offset;
      progress_at = Clock::now();
    }
    stalled = Clock::now() - progress_at > kStallLimit || Clock::now() - transfer_start > kTransferLimit;
  }
  double transfer_seconds = 0;
  {
    std::lock_guard lock(seen.mu);
    ASSERT_TRUE(finished && seen.fin)
        << c.name << ": stream not finished after " << one_decimal(seconds_since(transfer_start)) << " s; "
        << seen.stream_offset << " of " << kStreamBytes << " bytes arrived, the last "
        << one_decimal(seconds_since(progress_at)) << " s ago; "
        << seen.datagrams.size() << " datagrams arrived; "
        << (seen.client_closed.empty() ? "the connection is still open"
                                       : "connection closed: " + seen.client_closed.begin()->second.reason);
    EXPECT_EQ(seen.stream_offset, kStreamBytes);
    EXPECT_EQ(seen.stream_mismatch_at, SIZE_MAX) << "stream bytes differ from offset " << seen.stream_mismatch_at;
    transfer_seconds = std::chrono::duration<double>(seen.fin_at - transfer_start).count();
  }

  // --- datagram stragglers: done once nothing new arrives for half a second ---
  watchdog.phase("datagrams");
  if (datagram_sender.joinable()) datagram_sender.join();
  std::size_t last_count = SIZE_MAX;
  for (auto quiet_until = Clock::now() + 3s; Clock::now() < quiet_until;) {
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(seen.mu);
    if (seen.datagrams.size() == last_count) break;
    last_count = seen.datagrams.size();
  }
  std::size_t intact;
  {
    std::lock_guard lock(seen.mu);
    intact = seen.datagrams.size();
    EXPECT_EQ(seen.corrupt_datagrams, 0) << "datagrams arrived damaged";
    EXPECT_EQ(seen.duplicate_datagrams, 0) << "datagrams arrived twice";
    EXPECT_TRUE(seen.client_closed.empty() && seen.server_closed.empty()) << "a connection closed early";
  }
  EXPECT_EQ(datagram_refusals.load(), 0);
  EXPECT_GT(intact, 0u) << "not one datagram arrived";

  // MB/s in units of 10^6 bytes.
  const double goodput = kStreamBytes / transfer_seconds / 1e6;
  char silence[48] = "";
  if (silent_seconds > 0) std::snprintf(silence, sizeof silence, " (path silent for %.1f s)", silent_seconds);
  std::printf("impaired %s goodput %.2f MB/s datagrams %zu/%d intact handshake %.0f ms transfer %.2f s%s\n", c.name,
              goodput, intact, datagrams_sent.load(), handshake_ms, transfer_seconds, silence);

  if (!c.blackhole_past_idle_timeout) {
    norvane_quic_connection_close(client.rt(), conn, 0, "done");
    return;
  }

  // --- blackhole past the 30-second idle timeout: both ends give up with "timed out" ---
  watchdog.phase("blackhole past the idle timeout");
  lab.set_blackhole(true);
  const auto silent_from = Clock::now();
  uint64_t late = 0;  // a handshake into the blackhole, which must fail
  ASSERT_EQ(norvane_quic_connection_open(client.rt(), client.endpoint(), server.address.c_str(), nullptr,
                                         server_identity.id, &late),
            0);
  const bool all_closed = seen.wait_until(silent_from + 50s, [&] {
    return seen.client_closed.count(conn) && seen.client_closed.count(late) && !seen.server_closed.empty();
  });
  std::lock_guard lock(seen.mu);
  ASSERT_TRUE(all_closed) << "not every connection ended within 50 s of silence";
  const Closed& client_end = seen.client_closed[conn];
  const Closed& server_end = seen.server_closed.begin()->second;
  const Closed& late_end = seen.client_closed[late];
  const double client_after = std::chrono::duration<double>(client_end.at - silent_from).count();
  const double server_after = std::chrono::duration<double>(server_end.at - silent_from).count();
  const double late_after = std::chrono::duration<double>(late_end.at - silent_from).count();
  EXPECT_EQ(client_end.code, 1u);
  EXPECT_EQ(client_end.reason, kTimedOut);
  EXPECT_EQ(server_end.code, 1u);
  EXPECT_EQ(server_end.reason, kTimedOut);
  // The idle timer runs from the last packet heard, which is shortly before the silence began.
  EXPECT_GT(client_after, 25.0);
  EXPECT_LT(client_after, 45.0);
  EXPECT_GT(server_after, 25.0);
  EXPECT_LT(server_after, 45.0);
  EXPECT_EQ(seen.established.count(late), 0u) << "a handshake completed through the blackhole";
  EXPECT_EQ(late_end.code, 1u);
  EXPECT_NE(late_end.reason.find(kTimedOut), std::string::npos) << late_end.reason;
  std::printf("impaired %s client ConnectionClosed code %llu \"%s\" after %.1f s, server code %llu \"%s\" after "
              "%.1f s; handshake into the blackhole: code %llu \"%s\" after %.1f s\n",
              c.name, static_cast<unsigned long long>(client_end.code), client_end.reason.c_str(), client_after,
              static_cast<unsigned long long>(server_end.code), server_end.reason.c_str(), server_after,
              static_cast<unsigned long long>(late_end.code), late_end.reason.c_str(), late_after);
}

class ImpairedPath : public testing::TestWithParam<Case> {};

TEST_P(ImpairedPath, SlowHandshakeStreamAndDatagramsSurvive) {
  const Case& c = GetParam();
  if (const std::string why = impaired::lab_unavailable_reason(c.path == Path::Wire); !why.empty())
    GTEST_SKIP() << why;
  run_case(c);
}

// Loss is drawn per packet on each host's input, so each direction loses that share.
INSTANTIATE_TEST_SUITE_P(
    ImpairedNetwork, ImpairedPath,
    testing::Values(Case{"loss_1pct", Path::Veth, 1, {}, 0ms, false, 150},
                    Case{"loss_5pct", Path::Veth, 5, {}, 0ms, false, 150},
                    Case{"loss_20pct", Path::Veth, 20, {}, 0ms, false, 150},
                    Case{"delay_50ms_jitter_10ms", Path::Wire, 0, {"-d", "50+10"}, 0ms, false, 150},
                    Case{"reorder_delay_10ms_jitter_10ms", Path::Wire, 0, {"-d", "10+10", "-N"}, 0ms, false, 150},
                    Case{"duplicate_10pct", Path::Wire, 0, {"-D", "10"}, 0ms, false, 150},
                    Case{"mixed_delay_reorder_dup_loss", Path::Wire, 2, {"-d", "30+10", "-N", "-D", "5"}, 0ms,
                         false, 150},
                    Case{"blackhole_4s", Path::Veth, 0, {}, 4000ms, false, 150},
                    Case{"blackhole_past_idle_timeout", Path::Veth, 0, {}, 0ms, true, 200}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
