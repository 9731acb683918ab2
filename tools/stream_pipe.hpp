// One TCP connection carried on one bidirectional stream, both ways:
// - bytes: what the socket gives goes into the stream; what the stream brings goes to the socket;
// - half-close: the socket's end of input finishes the stream, the stream's finish shuts the
//   socket's writing side (shutdown SHUT_WR), each independently of the other direction;
// - reset: a socket error (ECONNRESET, ...) aborts the stream with kCodeTcpReset; a stream
//   aborted with any code, or ended before both finishes, resets the socket (RST);
// - back-pressure: a write the stream's queue refuses (-3) is kept and the socket is not read
//   again until it is taken; bytes the socket cannot take yet wait in a buffer counted against
//   the loop's budget (PipeContext::buffered).
// The forwarding side's pipe starts its stream with kStreamPreamble, the exposing side's removes
// it and only then connects. A pipe never waits: the loop polls its socket for the events it asks
// for and feeds it the stream's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "address.hpp"
#include "runtime.hpp"
#include "unique_fd.hpp"

namespace nqtool {

// What all pipes of one loop share.
struct PipeContext {
  explicit PipeContext(Runtime& runtime);
  Runtime& runtime;
  std::size_t buffered = 0;               // bytes from the peer waiting for their sockets
  std::vector<std::uint8_t> read_buffer;  // one socket read at a time
};

class StreamPipe {
 public:
  // A connected socket (the forwarding side's accepted connection); the stream starts with the
  // preamble.
  StreamPipe(PipeContext& context, std::uint64_t connection, std::uint64_t stream, UniqueFd socket);
  // Connects to the first of `targets` that answers (the exposing side), once the stream's
  // preamble has come; `targets` outlives the pipe.
  StreamPipe(PipeContext& context, std::uint64_t connection, std::uint64_t stream,
             const std::vector<SocketAddress>& targets);
  StreamPipe(const StreamPipe&) = delete;
  StreamPipe& operator=(const StreamPipe&) = delete;
  // A pipe dropped before its end (the process is stopping) resets the socket and aborts the
  // stream with kCodeStopped.
  ~StreamPipe();

  int fd() const { return socket_.get(); }
  short poll_events() const;
  // Whether to poll the socket at all: also with poll_events() 0 while it may still be written
  // to, so that a reset of an idle connection is seen.
  bool watched() const { return socket_ && (poll_events() != 0 || !write_shut_); }
  void on_ready(short revents);     // the socket is ready for some of poll_events()
  void on_data(const Event& event);  // StreamData of this stream
  void on_closed(std::uint64_t code);  // StreamClosed of this stream
  void on_connection_lost();           // its connection ended without this stream's StreamClosed
  using Clock = std::chrono::steady_clock;
  // A write the stream's queue refused waits for retry(). The library does not say when room
  // comes, so the loop calls retry() at retry_at(): soon after a refusal, then less and less
  // often while the queue stays full (a peer that stopped reading), up to kLongestRetryWait.
  bool backed_up() const { return refused_pending_ || (read_eof_ && !fin_sent_ && !stream_closed_); }
  Clock::time_point retry_at() const { return retry_at_; }
  void retry(Clock::time_point now);
  bool done() const { return !socket_ && stream_closed_; }
  std::size_t unsent_bytes() const { return unsent_bytes_; }
  // Resets both sides: the socket's receiver took nothing for too long (kCodeStalled).
  void abort_stalled();

  std::uint64_t connection() const { return connection_; }
  std::uint64_t stream() const { return stream_; }
  // How the pipe ended, and what it carried, for the log.
  std::string summary() const;

 private:
  enum class Offer { kQueued, kFull, kGone };

  static constexpr Clock::duration kFirstRetryWait = std::chrono::milliseconds(1);
  static constexpr Clock::duration kLongestRetryWait = std::chrono::milliseconds(64);

  void start_connect();
  void finish_connect();
  void read_some();
  void flush();
  void append(std::span<const std::uint8_t> bytes);
  Offer offer(std::span<const std::uint8_t> bytes, bool fin);
  void send_fin();
  void refused(Clock::time_point now);
  void close_if_finished();
  void drop_unsent();
  void reset_from_socket(int error);
  void abort_stream(std::uint64_t code, std::string why);

  PipeContext& context_;
  std::uint64_t connection_;
  std::uint64_t stream_;
  UniqueFd socket_;

  // Connecting (exposing side).
  bool awaiting_preamble_ = false;
  const std::vector<SocketAddress>* targets_ = nullptr;
  std::size_t next_target_ = 0;
  bool connecting_ = false;
  int connect_error_ = 0;

  // Socket to stream.
  std::vector<std::uint8_t> refused_;  // a write the stream's queue did not take yet
  bool refused_pending_ = false;
  Clock::time_point retry_at_{};
  Clock::duration retry_wait_ = kFirstRetryWait;
  bool read_eof_ = false;
  bool fin_sent_ = false;

  // Stream to socket: blocks of up to kTcpReadChunk bytes, so that many small events cost no
  // more memory than their bytes.
  std::deque<std::vector<std::uint8_t>> unsent_;
  std::size_t unsent_offset_ = 0;  // of the front block
  std::size_t unsent_bytes_ = 0;
  bool fin_received_ = false;
  bool write_shut_ = false;

  bool stream_closed_ = false;
  std::string end_ = "closed";
  std::uint64_t to_peer_ = 0;
  std::uint64_t from_peer_ = 0;
};

}  // namespace nqtool
