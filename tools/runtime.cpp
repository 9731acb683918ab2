#include "runtime.hpp"

#include "cli_error.hpp"

namespace nqtool {
namespace {

// Stream chunks, the largest payloads, are at most this long; longer ones are fetched on demand.
constexpr std::size_t kPayloadCapacity = 65536;

}  // namespace

Runtime::Runtime() {
  if (norvane_quic_runtime_open(&handle_) != NORVANE_QUIC_OK)
    throw CliError(kExitFailed, "cannot start the QUIC runtime");
}

Runtime::~Runtime() { norvane_quic_runtime_close(handle_); }

std::string Runtime::last_error() const {
  char text[1024] = "";
  const int32_t len = norvane_quic_last_error(handle_, text, sizeof text);
  return len > 0 ? std::string(text, static_cast<std::size_t>(len)) : std::string();
}

bool Runtime::next_event(std::chrono::milliseconds timeout, Event& event) {
  auto wait_ms = static_cast<int32_t>(timeout.count());
  if (event.payload.size() < kPayloadCapacity) event.payload.resize(kPayloadCapacity);
  for (;;) {
    uint32_t needed = 0;
    const int32_t status = norvane_quic_next_event(handle_, wait_ms, &event.record, event.payload.data(),
                                                   static_cast<int32_t>(event.payload.size()), &needed);
    if (status == NORVANE_QUIC_EVENT_DELIVERED) {
      // Keep the allocation for the next call; only the logical size follows the event.
      event.payload.resize(event.record.payload_len);
      return true;
    }
    if (status == NORVANE_QUIC_BUFFER_TOO_SMALL) {
      event.payload.resize(needed);
      wait_ms = 0;  // the event is at the front already
      continue;
    }
    if (status == 0) {
      event.payload.clear();
      return false;
    }
    throw CliError(kExitFailed, "polling for events failed (status " + std::to_string(status) + ")");
  }
}

}  // namespace nqtool
