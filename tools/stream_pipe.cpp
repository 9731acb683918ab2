#include "stream_pipe.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tcp_socket.hpp"
#include "tunnel_protocol.hpp"

namespace nqtool {
namespace {

// Reads per readiness of one socket: enough to move bulk data, few enough to stay fair.
constexpr int kReadsPerWake = 4;

std::string socket_failure(int error) {
  return error == ECONNRESET || error == EPIPE ? "reset by the TCP side"
                                               : std::string("TCP failure: ") + std::strerror(error);
}

}  // namespace

PipeContext::PipeContext(Runtime& runtime_ref) : runtime(runtime_ref), read_buffer(kTcpReadChunk) {}

StreamPipe::StreamPipe(PipeContext& context, std::uint64_t connection, std::uint64_t stream, UniqueFd socket)
    : context_(context), connection_(connection), stream_(stream), socket_(std::move(socket)) {
  set_no_delay(socket_.get());
  // A fresh stream's queue is empty: the preamble is taken, or the stream is already gone.
  offer(std::span(&kStreamPreamble, 1), false);
}

StreamPipe::StreamPipe(PipeContext& context, std::uint64_t connection, std::uint64_t stream,
                       const std::vector<SocketAddress>& targets)
    : context_(context), connection_(connection), stream_(stream), awaiting_preamble_(true), targets_(&targets) {}

StreamPipe::~StreamPipe() {
  drop_unsent();
  tcp_reset(socket_);
  if (!stream_closed_) norvane_quic_stream_close(context_.runtime.get(), stream_, kCodeStopped);
}

short StreamPipe::poll_events() const {
  if (!socket_) return 0;  // also while the preamble has not come
  if (connecting_) return POLLOUT;
  short events = 0;
  if (!read_eof_ && !refused_pending_ && !stream_closed_) events |= POLLIN;
  if (unsent_bytes_ > 0) events |= POLLOUT;
  return events;
}

void StreamPipe::on_ready(short revents) {
  if (!socket_) return;
  if (connecting_) {
    finish_connect();
    return;
  }
  // An error or hang-up shows up as a failed send or recv, whichever the pipe asked for; with
  // neither asked for, it is a reset that arrived while the connection was idle.
  const bool trouble = (revents & (POLLERR | POLLHUP)) != 0;
  if (unsent_bytes_ > 0 && ((revents & POLLOUT) != 0 || trouble)) flush();
  if (!socket_) return;
  if ((poll_events() & POLLIN) != 0 && ((revents & POLLIN) != 0 || trouble)) {
    read_some();
    return;
  }
  if (trouble && !write_shut_) {
    const int error = socket_error(socket_.get());
    reset_from_socket(error != 0 ? error : ECONNRESET);
  }
}

void StreamPipe::on_data(const Event& event) {
  if (stream_closed_) return;
  std::span<const std::uint8_t> bytes(event.payload);
  if (awaiting_preamble_ && !bytes.empty()) {
    if (bytes[0] != kStreamPreamble) {
      abort_stream(kCodeRefused, "refused: not a tunnel stream");
      return;
    }
    awaiting_preamble_ = false;
    bytes = bytes.subspan(1);
    start_connect();
    if (stream_closed_) return;
  }
  if (awaiting_preamble_ && event.fin()) {
    abort_stream(kCodeRefused, "refused: not a tunnel stream");
    return;
  }
  from_peer_ += bytes.size();
  if (!socket_) return;  // the socket is gone; the stream's end follows
  if (!connecting_ && unsent_bytes_ == 0 && !bytes.empty()) {
    // The common case: the socket takes it all at once, without a copy.
    const long sent = tcp_send(socket_.get(), bytes);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      reset_from_socket(errno);
      return;
    }
    if (sent > 0) bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  append(bytes);
  if (event.fin()) {
    fin_received_ = true;
    if (!connecting_ && unsent_bytes_ == 0) flush();
  }
}

void StreamPipe::on_closed(std::uint64_t code) {
  if (stream_closed_) return;
  stream_closed_ = true;
  // An orderly end has both finishes behind it. Code 0 without them is a stream cut short (its
  // connection ended, or the peer stopped reading): the socket is reset, so that a cut transfer
  // never looks complete to the TCP end.
  if (code != 0 || !fin_sent_ || !fin_received_) {
    end_ = code != 0 ? "reset by the peer: " + describe_end_code(code) : "reset: the stream ended before its finish";
    drop_unsent();
    tcp_reset(socket_);
    return;
  }
  if (socket_ && !connecting_) flush();
  close_if_finished();
}

void StreamPipe::on_connection_lost() {
  if (stream_closed_) return;
  stream_closed_ = true;
  end_ = "reset: the QUIC connection ended";
  drop_unsent();
  tcp_reset(socket_);
}

void StreamPipe::retry(Clock::time_point now) {
  if (refused_pending_) {
    const Offer result = offer(refused_, false);
    if (result == Offer::kFull) {
      retry_wait_ = std::min(retry_wait_ * 2, kLongestRetryWait);
      retry_at_ = now + retry_wait_;
      return;
    }
    refused_pending_ = false;
    if (result == Offer::kGone) return;
  }
  retry_wait_ = kFirstRetryWait;
  if (read_eof_ && !fin_sent_) send_fin();
}

void StreamPipe::refused(Clock::time_point now) { retry_at_ = now + retry_wait_; }

std::string StreamPipe::summary() const {
  return end_ + "; " + std::to_string(to_peer_) + " bytes to the peer, " + std::to_string(from_peer_) + " from it";
}

void StreamPipe::start_connect() {
  while (next_target_ < targets_->size()) {
    socket_ = tcp_connect((*targets_)[next_target_++], connect_error_);
    if (socket_) {
      connecting_ = true;
      return;
    }
  }
  connecting_ = false;
  const std::string last = targets_->back().text() + ": " + std::strerror(connect_error_);
  abort_stream(kCodeTargetUnreachable,
               targets_->size() == 1 ? "cannot connect to " + last
                                     : "cannot connect to any of the target's " + std::to_string(targets_->size()) +
                                           " addresses (the last, " + last + ")");
}

void StreamPipe::finish_connect() {
  const int error = socket_error(socket_.get());
  // Connected, then reset before this look: the target was reached, and it reset the connection.
  if (error == ECONNRESET || error == EPIPE) {
    connecting_ = false;
    reset_from_socket(error);
    return;
  }
  if (error != 0) {
    connect_error_ = error;
    socket_.reset();
    start_connect();
    return;
  }
  connecting_ = false;
  set_no_delay(socket_.get());
  flush();
}

void StreamPipe::read_some() {
  for (int reads = 0; reads < kReadsPerWake; ++reads) {
    const long got = tcp_recv(socket_.get(), context_.read_buffer);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) reset_from_socket(errno);
      return;
    }
    if (got == 0) {
      read_eof_ = true;
      send_fin();
      return;
    }
    to_peer_ += static_cast<std::uint64_t>(got);
    const std::span<const std::uint8_t> chunk(context_.read_buffer.data(), static_cast<std::size_t>(got));
    const Offer result = offer(chunk, false);
    if (result == Offer::kGone) return;
    if (result == Offer::kFull) {
      refused_.assign(chunk.begin(), chunk.end());
      refused_pending_ = true;
      refused(Clock::now());
      return;
    }
  }
}

void StreamPipe::flush() {
  while (unsent_bytes_ > 0) {
    const std::vector<std::uint8_t>& front = unsent_.front();
    const long sent = tcp_send(socket_.get(), std::span(front).subspan(unsent_offset_));
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) reset_from_socket(errno);
      return;
    }
    const auto moved = static_cast<std::size_t>(sent);
    unsent_offset_ += moved;
    unsent_bytes_ -= moved;
    context_.buffered -= moved;
    if (unsent_offset_ == front.size()) {
      unsent_.pop_front();
      unsent_offset_ = 0;
    }
  }
  if (fin_received_ && !write_shut_) {
    ::shutdown(socket_.get(), SHUT_WR);
    write_shut_ = true;
    close_if_finished();
  }
}

void StreamPipe::append(std::span<const std::uint8_t> bytes) {
  context_.buffered += bytes.size();
  unsent_bytes_ += bytes.size();
  while (!bytes.empty()) {
    if (unsent_.empty() || unsent_.back().size() == kTcpReadChunk) {
      unsent_.emplace_back();
      unsent_.back().reserve(kTcpReadChunk);
    }
    std::vector<std::uint8_t>& back = unsent_.back();
    const std::size_t take = std::min(bytes.size(), kTcpReadChunk - back.size());
    back.insert(back.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
  }
}

StreamPipe::Offer StreamPipe::offer(std::span<const std::uint8_t> bytes, bool fin) {
  const int32_t status = norvane_quic_stream_send(context_.runtime.get(), stream_, bytes.data(),
                                                  static_cast<int32_t>(bytes.size()), fin ? 1 : 0);
  if (status == NORVANE_QUIC_OK) return Offer::kQueued;
  if (status == NORVANE_QUIC_ERR_QUEUE_FULL) return Offer::kFull;
  // The stream is already over (its StreamClosed is on the way): nothing more can be carried.
  stream_closed_ = true;
  end_ = "the stream ended before the TCP connection";
  drop_unsent();
  tcp_reset(socket_);
  return Offer::kGone;
}

void StreamPipe::send_fin() {
  const Offer result = offer({}, true);
  if (result == Offer::kFull) refused(Clock::now());
  if (result != Offer::kQueued) return;
  fin_sent_ = true;
  close_if_finished();
}

void StreamPipe::close_if_finished() {
  // Both directions ended in order: an orderly close, the socket's unsent bytes still delivered.
  if (socket_ && read_eof_ && fin_sent_ && write_shut_) socket_.reset();
}

void StreamPipe::drop_unsent() {
  context_.buffered -= unsent_bytes_;
  unsent_bytes_ = 0;
  unsent_offset_ = 0;
  unsent_.clear();
  refused_.clear();
  refused_pending_ = false;
}

void StreamPipe::abort_stalled() {
  abort_stream(kCodeStalled, "reset: its TCP receiver took nothing while " + std::to_string(unsent_bytes_) +
                                 " bytes waited for it");
}

void StreamPipe::reset_from_socket(int error) { abort_stream(kCodeTcpReset, socket_failure(error)); }

void StreamPipe::abort_stream(std::uint64_t code, std::string why) {
  end_ = std::move(why);
  drop_unsent();
  tcp_reset(socket_);
  if (!stream_closed_) norvane_quic_stream_close(context_.runtime.get(), stream_, code);
  stream_closed_ = true;
}

}  // namespace nqtool
