// norvane_quic_next_event and norvane_quic_last_error.
#include <algorithm>
#include <cstring>
#include <string>

#include "ffi/fault_barrier.hpp"
#include "ffi/runtime_handle.hpp"
#include "norvane_quic.h"

extern "C" NORVANE_QUIC_API int32_t norvane_quic_next_event(NorvaneQuicRuntime* runtime, int32_t timeout_ms,
                                                            NorvaneQuicEvent* out_event, uint8_t* payload_buffer,
                                                            int32_t payload_capacity, uint32_t* out_payload_len) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (out_event == nullptr || payload_capacity < 0 || (payload_capacity > 0 && payload_buffer == nullptr))
      return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    return nq::take_next_event(guard->inner(), timeout_ms, out_event, payload_buffer, payload_capacity,
                               out_payload_len);
  });
}

extern "C" NORVANE_QUIC_API int32_t norvane_quic_last_error(NorvaneQuicRuntime* runtime, char* buffer,
                                                            int32_t buffer_len) {
  return nq::status_barrier([&]() -> int32_t {
    auto guard = nq::enter_runtime(runtime);
    if (!guard) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    if (buffer == nullptr || buffer_len <= 0) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    std::string text;
    {
      auto stored = guard->inner().last_error.lock();
      if (!stored.damaged()) text = *stored;
    }
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(buffer_len) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
  });
}
