// Load through the C interface on loopback: hundreds of connections held at once on one listener,
// ten thousand streams over one connection, and eight host threads calling everything at once
// while objects close under them. Sizes fit a plain build in seconds; NQ_SOAK=1 makes them larger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvane_quic.h"
#include "reliability_support.hpp"

namespace {

using namespace reliability;

// --- (a) many connections held at once on one listener -----------------------------------

TEST(ReliabilityLoad, ListenerHoldsHundredsOfConnectionsEachWithAStreamAndADatagram) {
  // A plain run gives 4 x 25 x 5 = 500 connections, a soak run 4 x 100 x 5 = 2000. The final
  // counts are compared with this total exactly, so a repeated echo must not be counted twice.
  const int client_runtimes = 4, endpoints_per_runtime = soak() ? 100 : 25, conns_per_endpoint = 5;
  const int total = client_runtimes * endpoints_per_runtime * conns_per_endpoint;
  Watchdog watchdog(std::chrono::seconds(soak() ? 600 : 240));
  const auto start = Clock::now();

  NorvaneQuicRuntime* server_rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&server_rt), 0);
  Identity server_id;
  std::string server_addr;
  ASSERT_NE(open_endpoint(server_rt, server_id, true, &server_addr), 0u);

  // The event callbacks raise these counters while the test thread waits on them, hence atomics
  // instead of mu.
  std::atomic<int> accepted{0}, server_closed{0}, client_closed{0}, established{0}, echoed_streams{0},
      echoed_datagrams{0};
  std::mutex mu;

  // The server echoes every stream (finishing it when the peer finishes) and every datagram.
  Poller server(server_rt, [&](const NorvaneQuicEvent& ev, const uint8_t* p, uint32_t len) {
    switch (ev.kind) {
      case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED: ++accepted; break;
      case NORVANE_QUIC_EVENT_CONNECTION_CLOSED: ++server_closed; break;
      case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED:
        // The result is ignored on purpose: if an echo is not sent or gets lost, the client's
        // repeat loop sends another ping and the server gets a new chance.
        norvane_quic_connection_send_datagram(server_rt, ev.connection_id, p, static_cast<int32_t>(len));
        break;
      case NORVANE_QUIC_EVENT_STREAM_DATA: {
        // The flag is passed on with the same bytes, so the echo ends exactly where the peer's
        // stream ended. Without it the client would never see FIN and echoed_streams would stay at
        // zero.
        const bool fin = ev.flags & NORVANE_QUIC_FLAG_FIN;
        EXPECT_EQ(norvane_quic_stream_send(server_rt, ev.stream_id, p, static_cast<int32_t>(len), fin), 0);
        break;
      }
      default: break;
    }
  });

  // The flags are atomic because the test thread reads them in the repeat loop while a callback
  // sets them. The echo text needs no lock, since only the callback of the runtime that owns the
  // connection touches it.
  struct ClientConn {
    std::atomic<bool> established{false}, stream_done{false}, datagram_done{false};
    std::string echo;
  };
  std::vector<NorvaneQuicRuntime*> client_rts(client_runtimes);
  std::vector<std::unique_ptr<Poller>> client_pollers;
  // The runtime index is part of the key so that equal connection numbers from two runtimes cannot
  // share an entry.
  std::map<std::pair<int, uint64_t>, std::unique_ptr<ClientConn>> conns;  // (runtime, connection), under mu
  // Events can arrive before connection_open has returned its identifier: whoever comes first creates.
  auto conn_state = [&](int r, uint64_t id) -> ClientConn& {
    // The lock covers only the lookup and the insertion. The reference stays valid after it is
    // released because entries live on the heap and none is erased before the test ends.
    std::lock_guard lock(mu);
    auto& slot = conns[{r, id}];
    if (!slot) slot = std::make_unique<ClientConn>();
    return *slot;
  };
  const std::string message = "stream payload of one of many connections";

  for (int r = 0; r < client_runtimes; ++r) {
    ASSERT_EQ(norvane_quic_runtime_open(&client_rts[r]), 0);
    NorvaneQuicRuntime* rt = client_rts[r];
    // r and rt are captured by value: the callback outlives this loop iteration, and a reference
    // would follow the changing index or a variable that is gone.
    client_pollers.push_back(std::make_unique<Poller>(rt, [&, r, rt](const NorvaneQuicEvent& ev, const uint8_t* p,
                                                                      uint32_t len) {
      ClientConn& c = conn_state(r, ev.connection_id);
      switch (ev.kind) {
        case NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED: {
          uint64_t stream = 0;
          // The 1 asks for a bidirectional stream, which the server needs to send the echo back on
          // the same stream. The whole message and its end go out in one send.
          EXPECT_EQ(norvane_quic_stream_open(rt, ev.connection_id, 1, &stream), 0);
          EXPECT_EQ(norvane_quic_stream_send(rt, stream, reinterpret_cast<const uint8_t*>(message.data()),
                                             static_cast<int32_t>(message.size()), 1),
                    0);
          c.established = true;
          ++established;
          break;
        }
        case NORVANE_QUIC_EVENT_CONNECTION_CLOSED:
          // No connection should close while the pollers run, so any close is a failure. The
          // counter also releases both wait loops below, so a broken run ends before its deadline.
          ++client_closed;
          ADD_FAILURE() << "connection closed early: " << std::string(reinterpret_cast<const char*>(p), len);
          break;
        case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED:
          // A ping is repeated every 100 ms until answered, so two echoes can come back for one
          // connection. exchange returns the earlier value, and only the first echo finds false
          // and is counted.
          if (!c.datagram_done.exchange(true)) ++echoed_datagrams;
          break;
        case NORVANE_QUIC_EVENT_STREAM_DATA:
          // Bytes are collected from events without FIN, and the FIN event only triggers the
          // comparison. The check therefore relies on the data having arrived in earlier events.
          if (ev.flags & NORVANE_QUIC_FLAG_FIN) {
            EXPECT_EQ(c.echo, message);
            c.stream_done = true;
            ++echoed_streams;
          } else {
            c.echo.append(reinterpret_cast<const char*>(p), len);
          }
          break;
        default: break;
      }
    }));
  }

  // Opened in waves: the listener holds at most 256 attempts waiting for its accept loop and
  // refuses the rest, so one burst of 500 would be partly refused by design.
  const int wave = 100;
  int opened = 0;
  for (int r = 0; r < client_runtimes; ++r) {
    for (int e = 0; e < endpoints_per_runtime; ++e) {
      // Each endpoint has an Identity of its own, shared by its five connections.
      Identity who;
      const uint64_t ep = open_endpoint(client_rts[r], who, false);
      for (int c = 0; c < conns_per_endpoint; ++c) {
        uint64_t conn = 0;
        ASSERT_EQ(norvane_quic_connection_open(client_rts[r], ep, server_addr.c_str(), nullptr, server_id.id, &conn), 0);
        // Called for its side effect: the entry exists from here on even if no event has arrived
        // yet.
        conn_state(r, conn);
        // At the 200th open, for example, this waits until 200 connections are either established
        // or closed. Counting the closed ones keeps a refused attempt from using up the full 60
        // seconds. A timeout only moves on, and the totals checked at the end show the shortfall.
        if (++opened % wave == 0) {
          const auto wave_deadline = Clock::now() + std::chrono::seconds(60);
          while (established + client_closed < opened && Clock::now() < wave_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls a counter only
        }
      }
    }
  }

  // Datagrams may be lost: repeat each until its echo comes back.
  const auto deadline = Clock::now() + std::chrono::seconds(soak() ? 500 : 200);
  const uint8_t ping[] = "ping";
  while ((echoed_streams < total || echoed_datagrams < total) && Clock::now() < deadline && client_closed == 0) {
    {
      // Callbacks may still insert into the map through conn_state, so the lock is held for the
      // whole pass. Connections not yet established are skipped and get their ping in a later
      // round.
      std::lock_guard lock(mu);
      for (auto& [key, c] : conns) {
        if (c->established && !c->datagram_done)
          norvane_quic_connection_send_datagram(client_rts[key.first], key.second, ping, sizeof ping);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // paces the repeats only
  }
  const double exchange_ms = ms_since(start);
  watchdog.phase("held");
  // Every connection is still open on both sides at this point: all are held at once.
  EXPECT_EQ(established.load(), total);
  EXPECT_EQ(accepted.load(), total);
  EXPECT_EQ(echoed_streams.load(), total);
  EXPECT_EQ(echoed_datagrams.load(), total);
  EXPECT_EQ(server_closed.load(), 0);
  EXPECT_EQ(client_closed.load(), 0);
  std::printf("held %d concurrent connections on one listener (%d runtimes x %d endpoints x %d): "
              "%d streams and %d datagrams echoed in %.0f ms\n",
              accepted.load(), client_runtimes, endpoints_per_runtime, conns_per_endpoint, echoed_streams.load(),
              echoed_datagrams.load(), exchange_ms);

  watchdog.phase("close");
  const auto close_start = Clock::now();
  // Pollers go before the runtimes they read from. This also keeps closes caused by the shutdown
  // away from the client callback, which would report them as failures.
  client_pollers.clear();
  server.stop();
  for (auto* rt : client_rts) norvane_quic_runtime_close(rt);
  norvane_quic_runtime_close(server_rt);
  const double close_ms = ms_since(close_start);
  std::printf("closed %d runtimes in %.0f ms\n", client_runtimes + 1, close_ms);
  // Allows 6 seconds per runtime: with four client runtimes and the server's, 30 seconds in total.
  EXPECT_LT(close_ms, 6000.0 * (client_runtimes + 1));
}

// --- (b) ten thousand streams over one connection ------------------------------------------

TEST(ReliabilityLoad, TenThousandStreamsOpenedAndFinishedOverOneConnection) {
  const int streams = soak() ? 100000 : 10000;
  Watchdog watchdog(std::chrono::seconds(soak() ? 900 : 240));
  NorvaneQuicRuntime *srt = nullptr, *crt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&srt), 0);
  ASSERT_EQ(norvane_quic_runtime_open(&crt), 0);
  Identity sid, cid;
  std::string saddr;
  open_endpoint(srt, sid, true, &saddr);
  const uint64_t cep = open_endpoint(crt, cid, false);

  std::mutex mu;
  // Entries are erased at FIN, so the map holds only unfinished streams and does not grow to the
  // full stream count.
  std::map<uint64_t, std::string> received;  // server side, per stream
  std::set<uint64_t> bidirectional;          // server side, guarded by mu
  std::atomic<int> server_fins{0}, server_opened{0}, bad_payloads{0}, conn_closed{0};
  Poller server(srt, [&](const NorvaneQuicEvent& ev, const uint8_t* p, uint32_t len) {
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_OPENED) {
      ++server_opened;
      std::lock_guard lock(mu);
      // The direction is noted when the stream opens because it is needed again at FIN. There
      // erase returns 1 for a stream recorded here and 0 for a unidirectional one, which decides
      // whether the server closes its own side.
      if (!(ev.flags & NORVANE_QUIC_FLAG_UNIDIRECTIONAL)) bidirectional.insert(ev.stream_id);
    }
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ++conn_closed;
    if (ev.kind != NORVANE_QUIC_EVENT_STREAM_DATA) return;
    std::lock_guard lock(mu);
    std::string& s = received[ev.stream_id];
    if (!(ev.flags & NORVANE_QUIC_FLAG_FIN)) {
      s.append(reinterpret_cast<const char*>(p), len);
      return;
    }
    // rfind with position 0 tests the prefix only: "stream 42" passes, while an empty text, left
    // by a FIN without data, counts as bad. The number after the prefix is not compared.
    if (s.rfind("stream ", 0) != 0) ++bad_payloads;
    ++server_fins;
    // A bidirectional stream's credit returns only once this side is finished too.
    if (bidirectional.erase(ev.stream_id)) norvane_quic_stream_close(srt, ev.stream_id, 0);
    received.erase(ev.stream_id);
  });

  // Stays 0 until the client callback sees the connection established. The streams are opened with
  // this value and not with pending, so none is opened before the handshake is done.
  std::atomic<uint64_t> conn{0};
  std::atomic<int> client_closed_ok{0}, client_closed_bad{0};
  Poller client(crt, [&](const NorvaneQuicEvent& ev, const uint8_t*, uint32_t) {
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) conn = ev.connection_id;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ++conn_closed;
    // The conditional picks one of the two atomics and increments it: code 0 counts as a clean
    // close, any other code as a bad one.
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) ++(ev.code == 0 ? client_closed_ok : client_closed_bad);
  });
  uint64_t pending = 0;
  ASSERT_EQ(norvane_quic_connection_open(crt, cep, saddr.c_str(), nullptr, sid.id, &pending), 0);
  const auto est_deadline = Clock::now() + std::chrono::seconds(20);
  while (conn == 0 && Clock::now() < est_deadline) std::this_thread::yield();
  ASSERT_NE(conn.load(), 0u);

  // All opens at once, far beyond the peer's 256-stream credit: the library queues them.
  const auto start = Clock::now();
  int queue_full = 0;
  for (int i = 0; i < streams; ++i) {
    uint64_t s = 0;
    // Even numbers open unidirectional streams and odd ones bidirectional, so 10000 streams split
    // into 5000 of each.
    ASSERT_EQ(norvane_quic_stream_open(crt, conn, i % 2, &s), 0);
    const std::string text = "stream " + std::to_string(i);
    int32_t rc;
    // Only -3 is retried, at once and with the same text. Any other nonzero result leaves the loop
    // and fails the assertion below.
    while ((rc = norvane_quic_stream_send(crt, s, reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<int32_t>(text.size()), 1)) == -3)
      ++queue_full;
    ASSERT_EQ(rc, 0);
  }
  const double open_ms = ms_since(start);
  const auto deadline = Clock::now() + std::chrono::seconds(soak() ? 800 : 200);
  // Both kinds of close count towards the end, so streams that closed badly do not hold the loop
  // until the deadline. A lost connection ends it at once, since the remaining streams could no
  // longer finish.
  while (client_closed_ok + client_closed_bad < streams && Clock::now() < deadline && conn_closed == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls a counter, no race waited on
  const double total_ms = ms_since(start);
  EXPECT_EQ(server_opened.load(), streams);
  EXPECT_EQ(server_fins.load(), streams);
  EXPECT_EQ(bad_payloads.load(), 0);
  // The total is far above the 256-stream credit, so it can only be reached if finished streams
  // keep giving their credit back. A server that left its bidirectional sides open would stall the
  // run here.
  EXPECT_EQ(client_closed_ok.load(), streams);
  EXPECT_EQ(client_closed_bad.load(), 0);
  EXPECT_EQ(conn_closed.load(), 0);
  // The rate uses the whole time from the first open to the last close: 10000 streams in 2000 ms
  // print as 5000 streams/s.
  std::printf("%d streams (half bidirectional) opened in %.0f ms, all finished and closed in %.0f ms "
              "(%.0f streams/s)\n",
              server_fins.load(), open_ms, total_ms, server_fins.load() / (total_ms / 1000.0));
  client.stop();
  server.stop();
  norvane_quic_runtime_close(crt);
  norvane_quic_runtime_close(srt);
}

}  // namespace
