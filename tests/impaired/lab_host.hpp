// One host of an impaired-path test: a runtime, an endpoint whose socket is opened inside the
// host's namespace (norvane_quic_endpoint_open binds in the calling thread), and a thread taking
// its events. Only the public C interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvane_quic.h"
#include "reliability_support.hpp"

namespace impaired {

class Host {
 public:
  using Handler = std::function<void(const NorvaneQuicEvent&, const uint8_t*, uint32_t)>;

  // Binds ip:0 in namespace ns, admitting any Ed25519 peer; handler gets every event, on the
  // host's thread. A failure is reported to the test, and ready() is then false.
  Host(const std::string& ns, const std::string& ip, bool listen, const reliability::Identity& who, Handler handler);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  NorvaneQuicRuntime* rt() const { return rt_; }
  uint64_t endpoint() const { return endpoint_; }
  bool ready() const { return rt_ != nullptr && endpoint_ != 0; }

  std::string address;  // what the endpoint is bound to, with its port

 private:
  void poll();

  NorvaneQuicRuntime* rt_ = nullptr;
  uint64_t endpoint_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

// size bytes that no link compresses, the same for every run with this seed.
std::vector<uint8_t> random_bytes(std::size_t size, uint64_t seed);

}  // namespace impaired
