// Taking events from a runtime through the C interface, for tests written in C++.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvane_quic.h"

namespace capi_events {

struct Event {
  NorvaneQuicEvent ev;
  std::string payload;
};

// Takes events until one satisfies `match` (returned) or `limit` passes (nullopt); the others are
// dropped.
inline std::optional<Event> wait_event(NorvaneQuicRuntime* rt, const std::function<bool(const Event&)>& match,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<uint8_t> buf(70000);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Event e;
    uint32_t len = 0;
    if (norvane_quic_next_event(rt, 20, &e.ev, buf.data(), static_cast<int32_t>(buf.size()), &len) != 1) continue;
    e.payload.assign(reinterpret_cast<const char*>(buf.data()), len);
    if (match(e)) return e;
  }
  return std::nullopt;
}

// Every event already queued.
inline std::vector<Event> take_ready_events(NorvaneQuicRuntime* rt) {
  std::vector<Event> events;
  std::vector<uint8_t> buf(70000);
  Event e;
  uint32_t len = 0;
  while (norvane_quic_next_event(rt, 0, &e.ev, buf.data(), static_cast<int32_t>(buf.size()), &len) == 1) {
    e.payload.assign(reinterpret_cast<const char*>(buf.data()), len);
    events.push_back(e);
  }
  return events;
}

inline std::string last_error(NorvaneQuicRuntime* rt) {
  char text[512] = {};
  norvane_quic_last_error(rt, text, sizeof text);
  return text;
}

}  // namespace capi_events
