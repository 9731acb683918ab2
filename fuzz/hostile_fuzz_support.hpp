// What the frame-level targets share: the library's hosts through the C interface, the check that a
// real peer still gets through, and seed files written by the target itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "hostile/wire.hpp"

namespace nqfuzz {

// One runtime with one endpoint on 127.0.0.1. Listening hosts admit exactly `allowed`.
struct Host {
  NorvaneQuicRuntime* rt = nullptr;
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  uint64_t ep = 0;
  uint16_t port = 0;

  void open(bool listen, const std::vector<const uint8_t*>& allowed = {}) {
    if (norvane_quic_runtime_open(&rt) != 0) std::abort();
    norvane_quic_generate_seed(seed);
    norvane_quic_peer_id_from_seed(seed, id, nullptr);
    std::vector<uint8_t> list;
    for (const uint8_t* peer : allowed) list.insert(list.end(), peer, peer + NORVANE_QUIC_PEER_ID_LEN);
    const uint32_t trust = listen ? NORVANE_QUIC_TRUST_ALLOW_LIST : NORVANE_QUIC_TRUST_ANY_ED25519;
    if (norvane_quic_endpoint_open(rt, "127.0.0.1:0", seed, listen, trust, list.empty() ? nullptr : list.data(),
                                   static_cast<int32_t>(allowed.size()), &ep, &port, nullptr) != 0)
      std::abort();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  // Takes every queued event; a connection admitted here must be one of `allowed` peers.
  template <class Allowed>
  void drain(Allowed&& is_allowed) {
    NorvaneQuicEvent ev;
    std::vector<uint8_t> buf(70000);
    uint32_t len = 0;
    while (norvane_quic_next_event(rt, 0, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1)
      if (ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED)
        NQF_REQUIRE(is_allowed(ev.peer_id), "a peer that is not on the allow-list was admitted");
  }
};

// The client connects to the server within the deadline (the server's events are taken meanwhile;
// only peers `is_allowed` accepts may be admitted) and closes again; returns the milliseconds it took.
template <class Allowed>
double real_handshake(Host& client, Host& server, const uint8_t* expected_server, Allowed&& is_allowed) {
  constexpr int kDeadlineMs = 10000;
  const auto start = std::chrono::steady_clock::now();
  uint64_t conn = 0;
  NQF_REQUIRE(norvane_quic_connection_open(client.rt, client.ep, server.addr().c_str(), nullptr, expected_server,
                                           &conn) == 0,
              last_error(client.rt));
  NorvaneQuicEvent ev;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    auto elapsed = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    NQF_REQUIRE(elapsed() < kDeadlineMs, "no real handshake within the deadline");
    server.drain(is_allowed);
    uint32_t len = 0;
    if (norvane_quic_next_event(client.rt, 10, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1 ||
        ev.connection_id != conn)
      continue;
    const double ms = elapsed();
    NQF_REQUIRE(ev.kind == NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED,
                "real handshake failed: " + std::string(reinterpret_cast<char*>(buf.data()), len));
    norvane_quic_connection_close(client.rt, conn, 0, nullptr);
    return ms;
  }
}

// The real client and the listening server that must keep working under attack. The server admits
// the client and the peers in `also_allowed`, nobody else; a real handshake runs when they open
// and after every `check_every` inputs, and the slowest is kept for the target's report.
class RealPeers {
 public:
  Host client, server;
  unsigned inputs = 0, checks = 0;
  double worst_handshake_ms = 0;

  void open(unsigned check_every, std::vector<const uint8_t*> also_allowed = {}) {
    check_every_ = check_every;
    also_allowed_ = std::move(also_allowed);
    client.open(false);
    std::vector<const uint8_t*> allowed{client.id};
    allowed.insert(allowed.end(), also_allowed_.begin(), also_allowed_.end());
    server.open(true, allowed);
    check();
  }
  bool admitted(const uint8_t* id) const {
    if (std::memcmp(id, client.id, NORVANE_QUIC_PEER_ID_LEN) == 0) return true;
    return std::any_of(also_allowed_.begin(), also_allowed_.end(),
                       [&](const uint8_t* peer) { return std::memcmp(id, peer, NORVANE_QUIC_PEER_ID_LEN) == 0; });
  }
  // Takes the server's queued events; only admitted peers may have connected.
  void drain() {
    server.drain([this](const uint8_t* id) { return admitted(id); });
  }
  // Counts one input; every check_every inputs the client must still connect.
  void input_done() {
    if (++inputs % check_every_ == 0) check();
  }

 private:
  void check() {
    const double ms = real_handshake(client, server, server.id, [this](const uint8_t* id) { return admitted(id); });
    worst_handshake_ms = std::max(worst_handshake_ms, ms);
    ++checks;
  }

  unsigned check_every_ = 1;
  std::vector<const uint8_t*> also_allowed_;
};

// With NQ_FUZZ_CAPTURE_DIR set, writes the target's seed inputs there and ends the process.
template <class Seeds>
void capture_seeds_if_asked(Seeds&& seeds) {
  if (const char* dir = std::getenv("NQ_FUZZ_CAPTURE_DIR")) {
    seeds(dir);
    std::_Exit(0);
  }
}

// Writes one seed input into `dir`.
inline void write_seed(const char* dir, const std::string& name, const hostile::Bytes& bytes) {
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nqfuzz
