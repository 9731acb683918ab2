// The library between two hosts in their own network namespaces over links of other MTUs than
// Ethernet's: narrow (1280, the least IPv6 allows), jumbo (9000), and one that narrows from 1500 to
// 1280 in the middle of a transfer while ICMP "too big" messages are dropped, so that only the
// transport's own loss recovery can notice; and a jumbo link to a router whose link on to the
// server is Ethernet's, with its ICMP reaching the client or not. Each case moves an 8 MiB stream that must arrive
// byte-exact, or (on the narrowing link) only datagrams, and checks the datagram limit against the
// path: a datagram of exactly the limit arrives, one byte more is refused. Only the public C
// interface. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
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
using reliability::Identity;
using reliability::Watchdog;

constexpr std::size_t kStreamBytes = 8u << 20;
constexpr std::size_t kWriteBytes = 64u << 10;
constexpr auto kStallLimit = 20s;  // far below the 30 s idle timeout that a stalled path would reach
constexpr std::size_t kIpv4UdpHeaders = 20 + 8;

const std::vector<uint8_t>& stream_content() {
  static const std::vector<uint8_t> bytes = impaired::random_bytes(kStreamBytes, 20261225);
  return bytes;
}

struct Observed {
  std::mutex mu;
  std::condition_variable changed;
  int established = 0;  // connections the client established
  bool accepted = false;
  std::size_t stream_offset = 0;
  std::size_t stream_mismatch_at = SIZE_MAX;
  bool fin = false;
  std::vector<uint32_t> datagram_sizes;  // as received by the server
  std::string closed;                    // the first close either side saw

  template <class Pred>
  bool wait_until(Clock::time_point deadline, Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_until(lock, deadline, pred);
  }
};

struct Case {
  const char* name;
  int mtu;            // both ends, from the start
  int narrowed_mtu;   // 0: none; else the server's end narrows to this mid-transfer, ICMP blocked
  bool datagrams_only = false;  // no stream: only datagrams cross the link
  // Through a router instead: the client's link has `mtu`, the server's `narrowed_mtu` from the
  // start, and the router's ICMP reaches the client unless `icmp_blocked`.
  bool routed = false;
  bool icmp_blocked = false;
};

// DATAGRAM frame and short header: at least type, length, first byte, packet number and tag.
constexpr std::size_t kLeastDatagramOverhead = 1 + 2 + 1 + 1 + 16 + kIpv4UdpHeaders;

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

int32_t max_datagram(const Host& client, uint64_t conn) {
  int32_t size = 0;
  EXPECT_EQ(norvane_quic_connection_max_datagram_size(client.rt(), conn, &size), 0);
  return size;
}

// The limit matches what the path carries: a datagram of exactly the limit arrives (retried a few
// times: datagrams may be lost), one byte more is refused, and the packet holding the largest fits
// the link's MTU (the sockets never fragment).
void check_datagram_limit(Host& client, uint64_t conn, Observed& seen, int link_mtu, const char* when) {
  SCOPED_TRACE(when);
  const int32_t limit = max_datagram(client, conn);
  ASSERT_GT(limit, 1000);
  EXPECT_LE(static_cast<std::size_t>(limit) + kLeastDatagramOverhead, static_cast<std::size_t>(link_mtu));
  const std::vector<uint8_t> largest(static_cast<std::size_t>(limit), 0x5a);
  bool arrived = false;
  for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
    ASSERT_EQ(norvane_quic_connection_send_datagram(client.rt(), conn, largest.data(), limit), 0);
    arrived = seen.wait_until(Clock::now() + 1s, [&] {
      for (uint32_t size : seen.datagram_sizes)
        if (size == static_cast<uint32_t>(limit)) return true;
      return false;
    });
  }
  EXPECT_TRUE(arrived) << "a datagram of the limit, " << limit << " bytes, never arrived";
  const std::vector<uint8_t> too_large(static_cast<std::size_t>(limit) + 1, 0x5a);
  EXPECT_EQ(norvane_quic_connection_send_datagram(client.rt(), conn, too_large.data(), limit + 1),
            NORVANE_QUIC_ERR_INVALID_VALUE);
  std::printf("path_mtu %s: link MTU %d, datagram limit %d bytes\n", when, link_mtu, limit);
}

// After a narrowing, the limit is what the narrowed link carries, not what the 1200 bytes every
// path carries allow: the header and frame costs of one packet stay well under 30 bytes more than
// the least counted here.
void expect_limit_near_link(const Host& client, uint64_t conn, int link_mtu) {
  EXPECT_GE(static_cast<std::size_t>(max_datagram(client, conn)) + kLeastDatagramOverhead + 30,
            static_cast<std::size_t>(link_mtu))
      << "the datagram limit fell further than the narrowed link requires";
}

std::size_t arrivals_of(Observed& seen, uint32_t size) {
  std::lock_guard lock(seen.mu);
  std::size_t n = 0;
  for (uint32_t s : seen.datagram_sizes) n += s == size;
  return n;
}

// Sends a datagram of the current limit every few milliseconds until the limit fits the link and
// has held for a second with such datagrams arriving. A link that narrowed silently shows only as
// lost packets, and the sizes in between are tried one after the other with this traffic.
bool settle_datagram_limit(Host& client, uint64_t conn, Observed& seen, int link_mtu, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  int32_t limit = -1;
  auto since = Clock::now();
  std::size_t arrived_before = 0;
  std::vector<uint8_t> datagram;
  while (Clock::now() < deadline) {
    const int32_t now_limit = max_datagram(client, conn);
    if (now_limit != limit) {
      limit = now_limit;
      since = Clock::now();
      arrived_before = arrivals_of(seen, static_cast<uint32_t>(limit));
    }
    const bool fits = static_cast<std::size_t>(limit) + kLeastDatagramOverhead <= static_cast<std::size_t>(link_mtu);
    if (fits && Clock::now() - since >= 1s && arrivals_of(seen, static_cast<uint32_t>(limit)) > arrived_before)
      return true;
    datagram.assign(static_cast<std::size_t>(limit), 0x33);
    // Refused as too large when the limit fell meanwhile; the next round reads it again.
    (void)norvane_quic_connection_send_datagram(client.rt(), conn, datagram.data(), limit);
    std::this_thread::sleep_for(3ms);
  }
  std::printf("path_mtu: the datagram limit stayed at %d bytes over a link of MTU %d\n", limit, link_mtu);
  return false;
}

// Only datagrams cross a link that narrows with ICMP blocked: no stream arms the loss timer, yet
// the connection notices and its datagram limit falls to what the narrowed link carries.
void run_datagrams_only(Host& client, uint64_t conn, Observed& seen, Lab& lab, const Case& c, Watchdog& watchdog) {
  watchdog.phase("datagram limit raised by path MTU discovery");
  const std::vector<uint8_t> small(100, 0x11);
  const auto raise_deadline = Clock::now() + 30s;
  while (max_datagram(client, conn) + 60 <= c.narrowed_mtu && Clock::now() < raise_deadline) {
    (void)norvane_quic_connection_send_datagram(client.rt(), conn, small.data(), static_cast<int32_t>(small.size()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(max_datagram(client, conn) + 60, c.narrowed_mtu) << "the path's packet size was never raised";
  watchdog.phase("narrowing the link under datagrams");
  lab.block_icmp_too_big();
  lab.set_mtu(c.mtu, c.narrowed_mtu);
  watchdog.phase("datagram limit following the narrowed link");
  ASSERT_TRUE(settle_datagram_limit(client, conn, seen, c.narrowed_mtu, 30s))
      << "a connection carrying only datagrams never noticed the narrowed link";
}

// A second connection after the first has crossed the router: with the router's ICMP, the client's
// kernel has learned the narrower path, and the connection starts at Ethernet's size; without it,
// at the jumbo link's size again.
void check_second_connection(Host& client, const Host& server, const Identity& server_identity, Observed& seen,
                             const Case& c) {
  uint64_t conn = 0;
  ASSERT_EQ(norvane_quic_connection_open(client.rt(), client.endpoint(), server.address.c_str(), nullptr,
                                         server_identity.id, &conn),
            0);
  // The first connection's close is in seen.closed by now: only the second's establishment counts.
  ASSERT_TRUE(seen.wait_until(Clock::now() + 15s, [&] { return seen.established == 2; }))
      << "no second connection";
  const int32_t limit = max_datagram(client, conn);
  std::printf("path_mtu %s: a second connection starts with a datagram limit of %d bytes\n", c.name, limit);
  if (c.icmp_blocked) EXPECT_GT(limit + kLeastDatagramOverhead, static_cast<std::size_t>(c.narrowed_mtu));
  else EXPECT_LE(limit + kLeastDatagramOverhead, static_cast<std::size_t>(c.narrowed_mtu));
  norvane_quic_connection_close(client.rt(), conn, 0, "done");
}

void run_case(const Case& c) {
  Watchdog watchdog(120s);
  Lab lab(c.name);
  const char* client_ip = Lab::kVethA;
  const char* server_ip = Lab::kVethB;
  if (c.routed) {
    lab.add_router(c.mtu, c.narrowed_mtu);
    if (c.icmp_blocked) lab.block_icmp_too_big();
    client_ip = Lab::kRoutedA;
    server_ip = Lab::kRoutedB;
  } else {
    lab.set_mtu(c.mtu, c.mtu);
  }
  watchdog.phase("path check");
  lab.wait_reachable(server_ip, 5s);

  Observed seen;
  const std::vector<uint8_t>& content = stream_content();
  const Identity server_identity, client_identity;
  Host server(lab.ns_b(), server_ip, true, server_identity, [&](const NorvaneQuicEvent& ev, const uint8_t* p, uint32_t len) {
    std::lock_guard lock(seen.mu);
    switch (ev.kind) {
      case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
        seen.accepted = true;
        break;
      case NORVANE_QUIC_EVENT_STREAM_DATA:
        if (seen.stream_mismatch_at == SIZE_MAX && (seen.stream_offset + len > content.size() ||
                                                    std::memcmp(content.data() + seen.stream_offset, p, len) != 0))
          seen.stream_mismatch_at = seen.stream_offset;
        seen.stream_offset += len;
        if (ev.flags & NORVANE_QUIC_FLAG_FIN) seen.fin = true;
        break;
      case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED:
        seen.datagram_sizes.push_back(len);
        break;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
        if (seen.closed.empty()) seen.closed = "server: " + std::string(reinterpret_cast<const char*>(p), len);
        break;
      default:
        break;
    }
    seen.changed.notify_all();
  });
  Host client(lab.ns_a(), client_ip, false, client_identity, [&](const NorvaneQuicEvent& ev, const uint8_t* p, uint32_t len) {
    std::lock_guard lock(seen.mu);
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) ++seen.established;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED && seen.closed.empty())
      seen.closed = "client: " + std::string(reinterpret_cast<const char*>(p), len);
    seen.changed.notify_all();
  });
  ASSERT_TRUE(server.ready() && client.ready());

  watchdog.phase("handshake");
  uint64_t conn = 0;
  ASSERT_EQ(norvane_quic_connection_open(client.rt(), client.endpoint(), server.address.c_str(), nullptr,
                                         server_identity.id, &conn),
            0);
  ASSERT_TRUE(seen.wait_until(Clock::now() + 15s, [&] { return seen.established == 1 || !seen.closed.empty(); }));
  ASSERT_EQ(seen.established, 1) << seen.closed;
  if (c.routed) {
    // The first hop is a jumbo link: packets start at its size once the handshake is done.
    EXPECT_GT(max_datagram(client, conn) + kLeastDatagramOverhead, static_cast<std::size_t>(c.narrowed_mtu));
  }

  if (c.datagrams_only) {
    run_datagrams_only(client, conn, seen, lab, c, watchdog);
    if (testing::Test::HasFatalFailure()) return;
    expect_limit_near_link(client, conn, c.narrowed_mtu);
    check_datagram_limit(client, conn, seen, c.narrowed_mtu, c.name);
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.closed.empty()) << seen.closed;
    return;
  }

  watchdog.phase("stream transfer");
  uint64_t stream = 0;
  ASSERT_EQ(norvane_quic_stream_open(client.rt(), conn, 0, &stream), 0);
  // With a narrowing link, the last three quarters are written only once it has narrowed, so that
  // they must cross it (the link is fast enough to carry all of it in a fraction of a second).
  const bool narrows_mid_transfer = c.narrowed_mtu != 0 && !c.routed;
  std::atomic<bool> narrowed{!narrows_mid_transfer};
  std::thread writer([&] {
    for (std::size_t off = 0; off < kStreamBytes; off += kWriteBytes) {
      while (off >= kStreamBytes / 4 && !narrowed) std::this_thread::sleep_for(1ms);
      const bool last = off + kWriteBytes >= kStreamBytes;
      int32_t rc;
      while ((rc = norvane_quic_stream_send(client.rt(), stream, content.data() + off,
                                            static_cast<int32_t>(kWriteBytes), last ? 1 : 0)) == NORVANE_QUIC_ERR_QUEUE_FULL)
        std::this_thread::sleep_for(1ms);
      if (rc != 0) return;
    }
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } join_writer{writer};

  if (narrows_mid_transfer) {
    // Path MTU discovery has raised the packet size by the time a quarter has arrived.
    ASSERT_TRUE(seen.wait_until(Clock::now() + 60s, [&] { return seen.stream_offset >= kStreamBytes / 4; }));
    const int32_t before = max_datagram(client, conn);
    EXPECT_GT(before + 60, c.narrowed_mtu) << "the path's packet size was never raised above the narrowed MTU";
    watchdog.phase("narrowing the link mid-transfer");
    lab.block_icmp_too_big();
    lab.set_mtu(c.mtu, c.narrowed_mtu);
    narrowed = true;
    watchdog.phase("stream transfer over the narrowed link");
  }

  // Progress must never stop for long: a transport that keeps sending packets the link drops
  // would only end at the idle timeout.
  std::size_t progress = SIZE_MAX;
  auto progress_at = Clock::now();
  bool finished = false, stalled = false;
  while (!finished && !stalled) {
    finished = seen.wait_until(Clock::now() + 1s, [&] { return seen.fin || !seen.closed.empty(); });
    std::lock_guard lock(seen.mu);
    if (seen.stream_offset != progress) {
      progress = seen.stream_offset;
      progress_at = Clock::now();
    }
    stalled = Clock::now() - progress_at > kStallLimit;
  }
  {
    std::lock_guard lock(seen.mu);
    ASSERT_TRUE(seen.fin) << c.name << ": " << seen.stream_offset << " of " << kStreamBytes << " bytes arrived; "
                          << (seen.closed.empty() ? "no progress for 20 s" : seen.closed);
    EXPECT_EQ(seen.stream_offset, kStreamBytes);
    EXPECT_EQ(seen.stream_mismatch_at, SIZE_MAX) << "stream bytes differ from offset " << seen.stream_mismatch_at;
  }

  watchdog.phase("datagram limit");
  const int link_mtu = c.narrowed_mtu != 0 ? c.narrowed_mtu : c.mtu;
  ASSERT_TRUE(settle_datagram_limit(client, conn, seen, link_mtu, 30s));
  if (c.narrowed_mtu != 0) expect_limit_near_link(client, conn, link_mtu);
  check_datagram_limit(client, conn, seen, link_mtu, c.name);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.closed.empty()) << seen.closed;
  }
  norvane_quic_connection_close(client.rt(), conn, 0, "done");
  if (c.routed) check_second_connection(client, server, server_identity, seen, c);
}

class PathMtu : public testing::TestWithParam<Case> {};

TEST_P(PathMtu, TransferCompletesAndDatagramLimitFitsThePath) {
  if (const std::string why = impaired::lab_unavailable_reason(false); !why.empty()) GTEST_SKIP() << why;
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Impaired, PathMtu,
                         testing::Values(Case{"mtu_1280", 1280, 0}, Case{"mtu_9000", 9000, 0},
                                         Case{"mtu_1500_narrows_to_1280_icmp_blocked", 1500, 1280},
                                         Case{"mtu_9000_narrows_to_1500_icmp_blocked", 9000, 1500},
                                         Case{"routed_9000_to_1500", 9000, 1500, false, true},
                                         Case{"routed_9000_to_1500_icmp_blocked", 9000, 1500, false, true, true},
                                         Case{"datagrams_only_mtu_1500_narrows_to_1280_icmp_blocked", 1500, 1280, true}),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
