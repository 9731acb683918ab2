// The one loop of expose and forward: it waits in ppoll on the TCP sockets of its pipes, on the
// event feed and on whatever the command adds (the forwarding side's listening socket), hands
// stream events to their pipes and every other event to the command. Nothing in it blocks but
// the ppoll, so one slow TCP connection never holds up another.
#pragma once

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_feed.hpp"
#include "runtime.hpp"
#include "stream_pipe.hpp"

namespace nqtool {

class TunnelLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Stop signals must be blocked (StopSignalsBlocked) before this starts the feed's thread.
  explicit TunnelLoop(Runtime& runtime);
  TunnelLoop(const TunnelLoop&) = delete;
  TunnelLoop& operator=(const TunnelLoop&) = delete;
  virtual ~TunnelLoop();

  // Runs until a stop signal arrives or the command calls finish(). `wait_mask` is the signal
  // mask to wait with (the stop signals let through).
  void run(const sigset_t* wait_mask);

  static void log(std::uint64_t connection, const std::string& text);

 protected:
  // Every event that is not data or the end of a known pipe's stream.
  virtual void on_event(const Event& event) = 0;
  // Descriptors of the command's own, polled after the pipes'; on_descriptor gets them back.
  virtual void add_descriptors(std::vector<pollfd>&) {}
  virtual void on_descriptor(const pollfd&) {}
  // The next moment the command wants on_time to run (for its timers).
  virtual std::optional<Clock::time_point> next_deadline() const { return std::nullopt; }
  virtual void on_time(Clock::time_point) {}

  void finish() { finished_ = true; }
  StreamPipe& add_pipe(std::uint64_t stream, std::uint64_t connection, UniqueFd socket);
  StreamPipe& add_pipe(std::uint64_t stream, std::uint64_t connection, const std::vector<SocketAddress>& targets);
  // Resets the TCP side of every pipe of `connection`, which ended. The library reports the end of
  // each of its streams first; this only makes sure that no pipe outlives its connection.
  void drop_pipes_of(std::uint64_t connection);
  std::size_t pipe_count() const { return pipes_.size(); }

  Runtime& runtime_;
  PipeContext context_;

 private:
  void take_events();
  void dispatch(const Event& event);
  void retry_backed_up();
  void reap();
  void check_stall(Clock::time_point now);
  int timeout_ms(Clock::time_point now) const;

  std::unordered_map<std::uint64_t, StreamPipe> pipes_;  // by stream identifier
  EventFeed feed_;
  Event event_;
  std::vector<pollfd> fds_;
  std::vector<StreamPipe*> polled_pipes_;  // the pipe of each of the first entries of fds_
  bool finished_ = false;
  std::optional<Clock::time_point> over_budget_since_;
};

}  // namespace nqtool
