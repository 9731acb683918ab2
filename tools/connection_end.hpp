// How the end of a connection reads to the user. When a connection ends, the library first
// reports each of its open streams StreamClosed and then the connection ConnectionClosed, so a
// stream that fails is most often a side effect: the connection's end says what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli_error.hpp"
#include "runtime.hpp"

namespace nqtool {

// The library's idle timeout, which is fixed: a connection that received nothing for this long
// ends with code 1 and reason "timed out".
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);

// A stream of ours ended before its work was done. The text is about the stream; the caller
// looks for the end of the connection (await_connection_end) before reporting it.
class StreamLost : public CliError {
 public:
  explicit StreamLost(const std::string& message) : CliError(kExitConnection, message) {}
};

bool is_idle_timeout(const Event& closed);

// "the peer stopped answering: nothing received for 30 s" after the idle timeout, otherwise
// `otherwise` followed by the close code and reason.
std::string connection_end_text(const Event& closed, const std::string& otherwise);

// Takes events until `connection`'s ConnectionClosed, for at most `grace`; other events are
// dropped. Empty when the connection is still open: the stream alone ended.
std::optional<Event> await_connection_end(Runtime& runtime, std::uint64_t connection,
                                          std::chrono::milliseconds grace = std::chrono::seconds(2));

// Rethrows `lost`, as the connection's end when that is what caused it.
[[noreturn]] void report_stream_lost(Runtime& runtime, std::uint64_t connection, const StreamLost& lost,
                                     const std::string& otherwise);

}  // namespace nqtool
