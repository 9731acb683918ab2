// Feeds a Source into a stream without ever waiting: writes go into the stream's send queue
// until it is full, and the caller polls events in between.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime.hpp"
#include "source.hpp"

namespace nqtool {

class Sender {
 public:
  Sender(Runtime& runtime, std::uint64_t stream, Source& source);

  // Queues what the stream accepts now, stopping once `limit` bytes in all are queued. The end of
  // the source is sent as the stream's finish. Throws StreamLost when the stream is gone.
  void pump(std::uint64_t limit = UINT64_MAX);

  bool done() const { return done_; }
  // Why the last pump stopped early; either way, poll events before pumping again.
  bool queue_full() const { return queue_full_; }
  bool awaiting_input() const { return awaiting_input_; }
  std::uint64_t queued_bytes() const { return queued_; }

 private:
  Runtime& runtime_;
  std::uint64_t stream_;
  Source& source_;
  std::vector<std::uint8_t> chunk_;
  std::size_t chunk_len_ = 0;
  bool chunk_ready_ = false;  // chunk_ holds a write the queue refused
  bool done_ = false;
  bool queue_full_ = false;
  bool awaiting_input_ = false;
  std::uint64_t queued_ = 0;
};

}  // namespace nqtool
