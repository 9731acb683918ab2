// The results of the poll-style operations of connections and streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "transport/connection_error.hpp"

namespace nq::transport {

// Bytes the caller shares read-only with the transport: a stream write keeps a reference until the
// peer acknowledged them instead of copying.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct WouldBlock {};

// A value, "not now" (subscribe and try again when woken), or the error that ended the connection.
template <class T>
class TryResult {
 public:
  TryResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  TryResult(WouldBlock) : v_(std::in_place_index<1>) {}
  TryResult(ConnectionError error) : v_(std::in_place_index<2>, std::move(error)) {}

  bool ready() const noexcept { return v_.index() == 0; }
  bool would_block() const noexcept { return v_.index() == 1; }
  bool failed() const noexcept { return v_.index() == 2; }

  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ConnectionError& error() const& { return std::get<2>(v_); }

 private:
  std::variant<T, WouldBlock, ConnectionError> v_;
};

struct WriteResult {
  enum class Kind { Accepted, WouldBlock, Failed };
  Kind kind = Kind::Failed;
  std::size_t accepted = 0;  // Accepted: at least 1 byte of the data offered
};

struct ReadResult {
  enum class Kind { Data, Fin, Reset, Failed, WouldBlock };
  Kind kind = Kind::Failed;
  std::size_t bytes = 0;   // Data: at least 1
  std::uint64_t code = 0;  // Reset: the peer's application error code
};

struct StoppedResult {
  enum class Kind {
    PeerStopped,  // the peer sent STOP_SENDING with `code`
    Done,         // finished and acknowledged, or reset by this side, or otherwise closed
    Failed,       // the connection was lost
  };
  Kind kind = Kind::Failed;
  std::uint64_t code = 0;
};

struct DatagramSendResult {
  enum class Kind {
    Ok,           // queued for sending (no delivery guarantee)
    Unsupported,  // the peer takes no datagrams
    Disabled,     // datagrams are disabled on this side
    TooLarge,     // longer than `max`
    Lost,         // the connection is over: `error`
  };
  Kind kind = Kind::Ok;
  std::size_t max = 0;
  std::optional<ConnectionError> error;
};

}  // namespace nq::transport
