// Writes to many streams without ever waiting on one of them. What a stream's send queue refuses
// is kept, in the stream's order, and offered again by flush(); only the peer's reading frees the
// queue, so a peer that never reads makes its streams' backlogs grow. The caller bounds them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "runtime.hpp"

namespace nqtool {

class StreamWriter {
 public:
  explicit StreamWriter(Runtime& runtime) : runtime_(runtime) {}

  // Sends `bytes`, then the finish when `fin`, or keeps them behind what the stream already keeps.
  // A stream that is gone takes nothing; its StreamClosed event follows.
  void send(std::uint64_t stream, std::span<const std::uint8_t> bytes, bool fin);

  // Offers every kept backlog again, oldest bytes first. True when a stream took some of it.
  bool flush();

  // Drops what is kept for `stream` (it was aborted or reported closed).
  void forget(std::uint64_t stream);

  bool waiting() const { return !backlogs_.empty(); }
  std::uint64_t backlog(std::uint64_t stream) const;
  std::uint64_t total_backlog() const { return total_; }
  // The stream with the largest backlog; 0 when nothing is kept.
  std::uint64_t largest() const;

 private:
  struct Backlog {
    std::deque<std::vector<std::uint8_t>> chunks;  // each at most kChunkSize bytes
    std::uint64_t bytes = 0;
    bool fin = false;
  };

  enum class Attempt { kSent, kFull, kGone };
  Attempt try_send(std::uint64_t stream, std::span<const std::uint8_t> bytes, bool fin);
  void keep(Backlog& backlog, std::span<const std::uint8_t> bytes, bool fin);
  // Sends from the front of `backlog` until the queue is full. False when the stream is gone;
  // `moved` is set when something was sent.
  bool drain(std::uint64_t stream, Backlog& backlog, bool& moved);

  Runtime& runtime_;
  std::map<std::uint64_t, Backlog> backlogs_;  // only streams that keep something
  std::uint64_t total_ = 0;
};

}  // namespace nqtool
