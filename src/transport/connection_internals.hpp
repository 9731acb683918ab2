// What the files of the connection engine (connection_core.cpp and its connection_*.cpp parts)
// share: packet sizes, varints and the polling shape of the awaitable forms. Internal to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "async/waker.hpp"
#include "error/error.hpp"
#include "transport/connection_error.hpp"

namespace nq::transport::connection_detail {

// Short-header packet overhead besides the destination ID: first byte, packet number (at most 4),
// AEAD tag (16); and a little slack for ngtcp2's own packing.
constexpr std::size_t kShortHeaderFixed = 1 + 4 + 16;
constexpr std::size_t kDatagramSlack = 3;
// The largest value a QUIC varint carries (error codes are clamped to it).
constexpr std::uint64_t kMaxVarint = (1ULL << 62) - 1;

inline std::size_t varint_length(std::uint64_t value) {
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < (1ULL << 30)) return 4;
  return 8;
}

inline NorvaneQuicError as_library_error(const ConnectionError& error) {
  return NorvaneQuicError::connection(error.to_string());
}

// Polls `attempt` until it is not would-block, waking on `subscribe`'s source.
template <class Attempt, class Subscribe>
auto poll_until_ready(Attempt attempt, Subscribe subscribe) -> asio::awaitable<decltype(attempt())> {
  auto waker = async::Waker::create();
  subscribe(waker);
  for (;;) {
    auto result = attempt();
    if (!result.would_block()) co_return result;
    co_await waker->wait();
  }
}

}  // namespace nq::transport::connection_detail
