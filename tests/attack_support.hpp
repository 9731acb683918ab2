// What the attack tests share: a host of the library driven through its C interface, a real client
// that must still get through, and the memory the process holds while it is under attack.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile/quic_tls.hpp"
#include "identity/rpk_identity.hpp"
#include "norvane_quic.h"

namespace attack {

using Clock = std::chrono::steady_clock;

// The sanitizers' allocators keep freed memory aside, so resident sizes say little under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPlainAllocator = false;
#else
inline constexpr bool kPlainAllocator = true;
#endif

// Bytes resident in this process now (the library's hosts and the attacker share it).
inline std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Samples the resident size while an attack runs and keeps its peak. Past `abort_above` bytes of
// growth it aborts the process with a message: a library that lets one datagram grow it without
// bound fails the test in a second instead of taking the machine's memory.
class MemoryWatch {
 public:
  explicit MemoryWatch(std::int64_t abort_above = 768LL << 20)
      : baseline_(resident_bytes()), peak_(baseline_), thread_([this, abort_above] {
          while (!stop_) {
            const std::int64_t now = resident_bytes();
            peak_ = std::max<std::int64_t>(peak_, now);
            if (now - baseline_ > abort_above) {
              std::fprintf(stderr, "memory grew by %lld MB under attack, aborting\n",
                           static_cast<long long>((now - baseline_) >> 20));
              std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  // Growth of the peak over the resident size when the watch started.
  std::int64_t peak_growth() const { return std::max<std::int64_t>(peak_, resident_bytes()) - baseline_; }

 private:
  std::int64_t baseline_;
  std::atomic<std::int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A key for a hostile peer, with its PeerId as the C interface computes it (for allow-lists).
struct Key {
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  std::shared_ptr<const hostile::TlsIdentity> identity;
  Key() {
    norvane_quic_generate_seed(seed);
    norvane_quic_peer_id_from_seed(seed, id, nullptr);
    identity = hostile::TlsIdentity::create(
        nq::RpkIdentity::from_seed(std::span<const uint8_t, NORVANE_QUIC_SEED_LEN>(seed)).value());
  }
};

// One runtime with one endpoint on 127.0.0.1.
struct Host {
  NorvaneQuicRuntime* rt = nullptr;
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  uint64_t ep = 0;
  uint16_t port = 0;
  std::string addr;

  // Listening hosts with ALLOW_LIST admit exactly `allowed`; others admit any Ed25519 peer.
  Host(bool listen, uint32_t trust, const std::vector<const uint8_t*>& allowed = {}) {
    EXPECT_EQ(norvane_quic_runtime_open(&rt), 0);
    norvane_quic_generate_seed(seed);
    norvane_quic_peer_id_from_seed(seed, id, nullptr);
    std::vector<uint8_t> list;
    for (const uint8_t* peer : allowed) list.insert(list.end(), peer, peer + NORVANE_QUIC_PEER_ID_LEN);
    EXPECT_EQ(norvane_quic_endpoint_open(rt, "127.0.0.1:0", seed, listen, trust, list.empty() ? nullptr : list.data(),
                                         static_cast<int32_t>(allowed.size()), &ep, &port, nullptr),
              0);
    addr = "127.0.0.1:" + std::to_string(port);
  }
  ~Host() { norvane_quic_runtime_close(rt); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The first event of `kind` (of `conn`, when not 0) within `timeout_ms`; other events are dropped.
  bool wait(uint32_t kind, uint64_t conn, int timeout_ms, NorvaneQuicEvent* out = nullptr,
            std::string* text = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> buf(70000);
    while (Clock::now() < deadline) {
      NorvaneQuicEvent ev;
      uint32_t len = 0;
      if (norvane_quic_next_event(rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1) continue;
      if (ev.kind != kind || (conn != 0 && ev.connection_id != conn)) continue;
      if (out) *out = ev;
      if (text) text->assign(reinterpret_cast<char*>(buf.data()), len);
      return true;
    }
    return false;
  }

  // Takes every event queued now; returns how many admitted a peer (ConnectionAccepted).
  std::size_t drain() {
    std::vector<uint8_t> buf(70000);
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    std::size_t accepted = 0;
    while (norvane_quic_next_event(rt, 0, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1)
      if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED) ++accepted;
    return accepted;
  }
};

// A real client of the library connects to `server` and both sides see the connection established;
// the client then closes it.
inline bool real_client_gets_through(Host& client, Host& server) {
  uint64_t conn = 0;
  if (norvane_quic_connection_open(client.rt, client.ep, server.addr.c_str(), nullptr, server.id, &conn) != 0)
    return false;
  NorvaneQuicEvent ev;
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  bool established = false;
  std::vector<uint8_t> buf(70000);
  while (!established && Clock::now() < deadline) {
    uint32_t len = 0;
    if (norvane_quic_next_event(client.rt, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1 ||
        ev.connection_id != conn)
      continue;
    if (ev.kind != NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED) {
      ADD_FAILURE() << "the real client's connection ended: " << std::string(reinterpret_cast<char*>(buf.data()), len);
      return false;
    }
    established = true;
  }
  const bool accepted = established && server.wait(NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED, 0, 10000);
  norvane_quic_connection_close(client.rt, conn, 0, nullptr);
  return accepted;
}

}  // namespace attack
