/*
 * Moves a Source into a stream chunk by chunk; a chunk the queue refuses stays in chunk_ and is
 * offered again by the next pump() before more is read.
 */
#include "sender.hpp"

#include "connection_end.hpp"

namespace nqtool {
namespace {

constexpr std::size_t kChunkSize = 65536;

}  // namespace

Sender::Sender(Runtime& runtime, std::uint64_t stream, Source& source)
    : runtime_(runtime), stream_(stream), source_(source), chunk_(kChunkSize) {}

void Sender::pump(std::uint64_t limit) {
  queue_full_ = false;
  awaiting_input_ = false;
  // The limit is checked between chunks, so full chunks with a limit of 100000 stop at 131072.
  while (!done_ && queued_ < limit) {
    if (!chunk_ready_) {
      const auto got = source_.read(chunk_);
      if (!got) {
        awaiting_input_ = true;
        return;
      }
      chunk_len_ = *got;
      chunk_ready_ = true;
    }
    // A read of 0 bytes is the source's end, sent as an empty write with the finish flag.
    const bool finish = chunk_len_ == 0;
    const int32_t status = norvane_quic_stream_send(runtime_.get(), stream_, chunk_.data(),
                                                    static_cast<int32_t>(chunk_len_), finish ? 1 : 0);
    if (status == NORVANE_QUIC_ERR_QUEUE_FULL) {
      queue_full_ = true;
      return;
    }
    if (status != NORVANE_QUIC_OK) throw StreamLost("the stream closed before everything was sent");
    queued_ += chunk_len_;
    chunk_ready_ = false;
    done_ = finish;
  }
}

}  // namespace nqtool
