// RAII over the library's runtime handle, and events as values with their payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvane_quic.h"

namespace nqtool {

struct Event {
  NorvaneQuicEvent record{};
  std::vector<std::uint8_t> payload;  // exactly record.payload_len bytes

  std::uint32_t kind() const { return record.kind; }
  bool fin() const { return (record.flags & NORVANE_QUIC_FLAG_FIN) != 0; }
  bool unidirectional() const { return (record.flags & NORVANE_QUIC_FLAG_UNIDIRECTIONAL) != 0; }
  std::string_view text() const { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }
};

class Runtime {
 public:
  Runtime();  // throws CliError when the runtime cannot start
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  NorvaneQuicRuntime* get() const { return handle_; }

  // The text of the last failure the library recorded on this runtime.
  std::string last_error() const;

  // Takes the next event, waiting at most `timeout` (zero: do not wait). False when none came.
  bool next_event(std::chrono::milliseconds timeout, Event& event);

 private:
  NorvaneQuicRuntime* handle_ = nullptr;
};

}  // namespace nqtool
