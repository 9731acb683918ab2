// Pieces shared by the reliability tests that drive the library through its C interface.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvane_quic.h"

namespace reliability {

using Clock = std::chrono::steady_clock;

// NQ_SOAK=1 makes the sizes and durations larger.
inline bool soak() {
  const char* v = std::getenv("NQ_SOAK");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Aborts the process with a message if the test has not finished by the deadline: a deadlock
// shows up as a failed run with its phase named, not as a hung one.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: no progress within %lld s in phase '%s'\n",
                   static_cast<long long>(limit.count()), phase_.c_str());
      std::abort();
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void phase(std::string name) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(name);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string phase_ = "start";
  std::thread thread_;
};

struct Identity {
  uint8_t seed[NORVANE_QUIC_SEED_LEN];
  uint8_t id[NORVANE_QUIC_PEER_ID_LEN];
  Identity() {
    EXPECT_EQ(norvane_quic_generate_seed(seed), 0);
    EXPECT_EQ(norvane_quic_peer_id_from_seed(seed, id, nullptr), 0);
  }
};

// An endpoint on a loopback address (127.0.0.1 unless given) that admits any Ed25519 peer; its
// address goes to *addr.
inline uint64_t open_endpoint(NorvaneQuicRuntime* rt, const Identity& who, bool listen, std::string* addr = nullptr,
                              const std::string& host = "127.0.0.1") {
  uint64_t ep = 0;
  uint16_t port = 0;
  const int32_t rc = norvane_quic_endpoint_open(rt, (host + ":0").c_str(), who.seed, listen,
                                                NORVANE_QUIC_TRUST_ANY_ED25519, nullptr, 0, &ep, &port, nullptr);
  EXPECT_EQ(rc, 0);
  if (addr) *addr = host + ":" + std::to_string(port);
  return ep;
}

// One thread that takes every event of a runtime and hands it to a handler, until stopped.
class Poller {
 public:
  using Handler = std::function<void(const NorvaneQuicEvent&, const uint8_t*, uint32_t)>;
  Poller(NorvaneQuicRuntime* rt, Handler handler)
      : rt_(rt), handler_(std::move(handler)), thread_([this] { run(); }) {}
  ~Poller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<uint8_t> buf(70000);
    while (!stop_) {
      NorvaneQuicEvent ev;
      uint32_t len = 0;
      const int32_t rc = norvane_quic_next_event(rt_, 20, &ev, buf.data(), static_cast<int32_t>(buf.size()), &len);
      if (rc == 1) handler_(ev, buf.data(), len);
      else if (rc != 0) ADD_FAILURE() << "next_event returned " << rc;
    }
  }
  NorvaneQuicRuntime* rt_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace reliability
