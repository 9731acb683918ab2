/*
 * Runs one QUIC endpoint for a test and hands its events to a callback on a dedicated thread. The
 * constructor opens runtime and endpoint, then starts the polling loop, which runs until
 * destruction or an unexpected return code. Setup and polling errors become test failures rather
 * than exceptions.
 */
#include "lab_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <random>

#include "network_lab.hpp"

namespace impaired {

Host::Host(const std::string& ns, const std::string& ip, bool listen, const reliability::Identity& who,
           Handler handler)
    : handler_(std::move(handler)) {
  EXPECT_EQ(norvane_quic_runtime_open(&rt_), NORVANE_QUIC_OK);
  if (rt_ == nullptr) return;
  try {
    run_in_namespace(ns, [&] {
      uint16_t port = 0;
      const std::string bind = ip + ":0";
      const int32_t rc = norvane_quic_endpoint_open(rt_, bind.c_str(), who.seed, listen, NORVANE_QUIC_TRUST_ANY_ED25519,
                                                    nullptr, 0, &endpoint_, &port, nullptr);
      EXPECT_EQ(rc, NORVANE_QUIC_OK) << "endpoint_open " << bind << " in " << ns;
      address = ip + ":" + std::to_string(port);
    });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Started last, so endpoint_ and address are already written when the handler first runs,
  // possibly before the constructor returns.
  poller_ = std::thread([this] { poll(); });
}

Host::~Host() {
  stop_ = true;
  // The loop uses rt_ and handler_, so it must end before the runtime is closed.
  if (poller_.joinable()) poller_.join();
  norvane_quic_runtime_close(rt_);
}

void Host::poll() {
  std::vector<uint8_t> buffer(1 << 20);
  while (!stop_) {
    NorvaneQuicEvent ev;
    uint32_t len = 0;
    const int32_t rc = norvane_quic_next_event(rt_, 20, &ev, buffer.data(), static_cast<int32_t>(buffer.size()), &len);
    if (rc == NORVANE_QUIC_EVENT_DELIVERED) {
      handler_(ev, buffer.data(), len);
    } else if (rc == NORVANE_QUIC_BUFFER_TOO_SMALL) {
      // Grows to the reported length; the next turn asks again.
      buffer.resize(len);
    } else if (rc != NORVANE_QUIC_OK) {
      ADD_FAILURE() << "next_event returned " << rc;
      return;
    }
  }
}

std::vector<uint8_t> random_bytes(std::size_t size, uint64_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    const uint64_t x = rng();
    // The last copy may be partial: for size 10, the second word supplies only 2 bytes.
    std::memcpy(bytes.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

}  // namespace impaired
