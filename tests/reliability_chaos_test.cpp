// Eight host threads call every function of one runtime at once, closing streams, connections and
// endpoints at random under each other; a watchdog catches deadlocks. Afterwards every object the
// host learned of has had its end reported exactly once; finally the runtime is closed while
// pollers wait on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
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

// What the host has learned: every identifier, and how often each end was reported.
struct Ledger {
  // Guards every field below: workers learn ids from the calls that open objects, while the
  // polling thread learns them from events.
  std::mutex mu;
  std::vector<uint64_t> endpoints, connections, streams;  // for random picks
  // One set and one count map serve all three kinds, so an id must not be shared between, say, a
  // stream and a connection.
  std::set<uint64_t> known;
  std::map<uint64_t, int> ends;
  int after_end = 0;

  // An object can be learned twice, from the call that opened it and from an event, in either
  // order; the set lets only the first add it to the list. An id of 0 means there is no object to
  // record.
  void learn(std::vector<uint64_t>& list, uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu);
    if (known.insert(id).second) list.push_back(id);
  }
  uint64_t pick(std::vector<uint64_t>& list, std::mt19937_64& rng) {
    std::lock_guard lock(mu);
    // An empty list gives a random id too, so callers need no check of their own before anything
    // has been opened.
    if (list.empty() || rng() % 64 == 0) return rng();  // forged
    // Mostly recent objects, which are likelier to be alive.
    const std::size_t window = std::min<std::size_t>(list.size(), rng() % 8 ? 16 : list.size());
    // Seven times in eight the window is at most the last 16 entries: with 100 in the list,
    // indices 84 to 99. Otherwise the whole list is open, long-ended objects included.
    return list[list.size() - 1 - rng() % window];
  }
  void event(const NorvaneQuicEvent& ev) {
    // learn() locks mu itself, so it has to run before this function takes the lock; one thread
    // must not lock a std::mutex twice.
    if (ev.connection_id) learn(connections, ev.connection_id);
    if (ev.stream_id) learn(streams, ev.stream_id);
    std::lock_guard lock(mu);
    // Checked before this event's own end is recorded, so a first closing event passes, while a
    // second one counts both here and in ends.
    for (uint64_t id : {ev.endpoint_id, ev.connection_id, ev.stream_id}) {
      if (id == 0 || !ends.count(id)) continue;
      ++after_end;
      ADD_FAILURE() << "event of kind " << ev.kind << " (endpoint " << ev.endpoint_id << ", connection "
                    << ev.connection_id << ", stream " << ev.stream_id << ", code " << ev.code
                    << ") after the end of " << id;
    }
    // A closing event may carry the ids of its parents as well; only the object its kind names is
    // marked as ended.
    uint64_t ended = 0;
    if (ev.kind == NORVANE_QUIC_EVENT_ENDPOINT_CLOSED) ended = ev.endpoint_id;
    if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_CLOSED) ended = ev.connection_id;
    if (ev.kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) ended = ev.stream_id;
    if (ended) ++ends[ended];
  }
};

void expect_in(int32_t rc, std::initializer_list<int32_t> allowed, const char* call) {
  for (int32_t a : allowed)
    if (rc == a) return;
  ADD_FAILURE() << call << " returned " << rc;
}

TEST(ReliabilityChaos, EightThreadsCallEverythingWhileObjectsCloseUnderThem) {
  const auto run_for = std::chrono::milliseconds(soak() ? 60000 : 4000);
  Watchdog watchdog(std::chrono::seconds(soak() ? 300 : 120));
  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  Ledger ledger;
  uint8_t seed[NORVANE_QUIC_SEED_LEN], id[NORVANE_QUIC_PEER_ID_LEN];
  norvane_quic_generate_seed(seed);
  norvane_quic_peer_id_from_seed(seed, id, nullptr);
  // Listeners come and go; their addresses are what connections aim at.
  std::mutex addr_mu;
  std::vector<std::string> addrs;
  // Every endpoint shares one seed, so the id derived from it fits whichever listener a connection
  // reaches. Addresses are never removed, so some connections aim at listeners already closed.
  auto open_endpoint = [&](bool listen) {
    uint64_t ep = 0;
    uint16_t port = 0;
    const int32_t rc = norvane_quic_endpoint_open(rt, "127.0.0.1:0", seed, listen, NORVANE_QUIC_TRUST_ANY_ED25519,
                                                  nullptr, 0, &ep, &port, nullptr);
    expect_in(rc, {0}, "endpoint_open");
    ledger.learn(ledger.endpoints, ep);
    if (listen && rc == 0) {
      std::lock_guard lock(addr_mu);
      addrs.push_back("127.0.0.1:" + std::to_string(port));
    }
  };
  // The endpoints at i = 0 and i = 2 listen. They fill addrs before the workers start, which take
  // a remainder by its size and so need it not to be empty.
  for (int i = 0; i < 4; ++i) open_endpoint(i % 2 == 0);

  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  auto poll_once = [&](int32_t timeout_ms) {
    static thread_local std::vector<uint8_t> buf(70000);
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    const int32_t rc = norvane_quic_next_event(rt, timeout_ms, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len);
    expect_in(rc, {0, 1}, "next_event");
    if (rc == 1) ledger.event(ev);
    return rc;
  };
  // One thread polls: the order rules (nothing after an end) can only be judged in delivery order.
  auto worker = [&](unsigned seed_value) {
    std::mt19937_64 rng(seed_value);
    // The first of the eight threads, which are seeded 1000 to 1007. The main thread takes over
    // polling for the drain only after joining it.
    const bool poller = seed_value == 1000;
    uint8_t data[1500] = {};
    while (!stop) {
      ++calls;
      // Cases 0 to 12 make the calls; 13 falls to default, where only the poller does anything.
      // The inner remainders keep disruptive calls rare: a turn opens an endpoint about once in 14
      // * 2048 = 28672, and closes one about once in 57344.
      switch (rng() % 14) {
        case 0: if (rng() % 2048 == 0) open_endpoint(rng() & 1); break;
        case 1: if (rng() % 4096 == 0) norvane_quic_endpoint_close(rt, ledger.pick(ledger.endpoints, rng)); break;
        case 2:
        case 3: {
          if (rng() % 256 != 0) break;
          std::string addr;
          {
            std::lock_guard lock(addr_mu);
            addr = addrs[rng() % addrs.size()];
          }
          uint64_t conn = 0;
          expect_in(norvane_quic_connection_open(rt, ledger.pick(ledger.endpoints, rng), addr.c_str(), nullptr,
                                                 rng() & 1 ? id : nullptr, &conn),
                    {0, -1}, "connection_open");
          ledger.learn(ledger.connections, conn);
          break;
        }
        case 4:
          if (rng() % 1024 == 0)
            norvane_quic_connection_close(rt, ledger.pick(ledger.connections, rng), rng() % 3, "chaos");
          break;
        case 5: {
          uint64_t s = 0;
          expect_in(norvane_quic_stream_open(rt, ledger.pick(ledger.connections, rng), rng() & 1, &s), {0, -1},
                    "stream_open");
          ledger.learn(ledger.streams, s);
          break;
        }
        case 6:
        case 7:
          expect_in(norvane_quic_stream_send(rt, ledger.pick(ledger.streams, rng), data, rng() % sizeof data,
                                             rng() % 4 == 0),
                    {0, -1, -3}, "stream_send");
          break;
        case 8:
          if (rng() % 64 == 0) norvane_quic_stream_close(rt, ledger.pick(ledger.streams, rng), rng() % 3);
          break;
        case 9:
          expect_in(norvane_quic_connection_send_datagram(rt, ledger.pick(ledger.connections, rng), data,
                                                          rng() % 1400),
                    {0, -1, -2, -1004}, "send_datagram");
          break;
        case 10: {
          int32_t size = 0;
          expect_in(norvane_quic_connection_max_datagram_size(rt, ledger.pick(ledger.connections, rng), &size),
                    {0, -1, -1003}, "max_datagram_size");
          break;
        }
        case 11:
          // 0 is not among the accepted results: every endpoint here was opened to trust any key,
          // and allowing a single peer is not expected to succeed on one.
          expect_in(norvane_quic_endpoint_set_peer_allowed(rt, ledger.pick(ledger.endpoints, rng), id, rng() & 1),
                    {-1, -2}, "set_peer_allowed");
          break;
        case 12: {
          char text[128];
          EXPECT_GE(norvane_quic_last_error(rt, text, sizeof text), 0);
          break;
        }
        default:
          if (poller) poll_once(static_cast<int32_t>(rng() % 5));
          break;
      }
    }
  };

  watchdog.phase("chaos");
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker, 1000 + t);
  std::this_thread::sleep_for(run_for);  // the length of the chaos, not a wait for a result
  stop = true;
  for (auto& t : threads) t.join();

  // Every endpoint closed: everything on it must end, each end reported once.
  watchdog.phase("drain");
  {
    // The list is copied so that mu is not held during the close calls. Endpoints closed during
    // the chaos are closed again here, and the result is ignored.
    std::vector<uint64_t> eps;
    {
      std::lock_guard lock(ledger.mu);
      eps = ledger.endpoints;
    }
    for (uint64_t ep : eps) norvane_quic_endpoint_close(rt, ep);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto all_ended = [&] {
    std::lock_guard lock(ledger.mu);
    for (uint64_t known : ledger.known)
      if (!ledger.ends.count(known)) return false;
    return true;
  };
  while (!all_ended() && Clock::now() < deadline) poll_once(50);
  // all_ended() is satisfied by the first report of each end, so a repeated end or a late event
  // could still be queued. Polling on until 200 ms pass with nothing brings those to light.
  while (poll_once(200) == 1) {
  }

  int missing = 0, twice = 0;
  {
    std::lock_guard lock(ledger.mu);
    for (uint64_t known : ledger.known) {
      const int n = ledger.ends.count(known) ? ledger.ends[known] : 0;
      if (n == 0) ++missing;
      if (n > 1) ++twice;
      if (n != 1) ADD_FAILURE() << "object " << known << " had its end reported " << n << " times";
    }
    EXPECT_EQ(ledger.after_end, 0);
    std::printf("%ld calls from 8 threads in %lld ms; %zu endpoints, %zu connections, %zu streams: "
                "%d ends missing, %d reported twice, %d events after an end\n",
                calls.load(), static_cast<long long>(run_for.count()), ledger.endpoints.size(),
                ledger.connections.size(), ledger.streams.size(), missing, twice, ledger.after_end);
  }

  // Finally the runtime, closed while pollers wait on it without limit.
  watchdog.phase("runtime close");
  // An endless wait must return 0, not an event, once the runtime closes; this relies on the drain
  // having emptied the queue.
  std::vector<std::thread> pollers;
  std::atomic<int> woke{0};
  for (int i = 0; i < 2; ++i)
    pollers.emplace_back([&] {
      NorvaneQuicEvent ev;
      EXPECT_EQ(norvane_quic_next_event(rt, -1, &ev, nullptr, 0, nullptr), 0);
      ++woke;
    });
  // Give the pollers a moment to block; correctness does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto close_start = Clock::now();
  norvane_quic_runtime_close(rt);
  const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - close_start).count();
  // Joining before woke is read makes the count final; a poller that the close failed to wake
  // would hang here until the watchdog steps in.
  for (auto& p : pollers) p.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_LT(close_ms, 6000.0);
  std::printf("runtime closed in %.0f ms with 2 blocked pollers woken\n", close_ms);
}

}  // namespace
