/*
 * Drives all pipes from one thread. Each round hands queued events to their pipes or to the
 * command, runs whatever is due by the clock, removes finished pipes, and then sleeps in ppoll
 * until a descriptor is ready or the next deadline comes. The pipes share the count of buffered
 * bytes in context_: above the budget the loop takes no events, and if that lasts too long it
 * resets the fullest pipes.
 */
#include "tunnel_loop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_error.hpp"
#include "stop_signal.hpp"
#include "tunnel_protocol.hpp"

namespace nqtool {
namespace {

// Events handled before the sockets get their turn again.
constexpr int kEventsPerRound = 64;

}  // namespace

TunnelLoop::TunnelLoop(Runtime& runtime) : runtime_(runtime), context_(runtime), feed_(runtime) {}

// The pipes go first: they end their streams while the runtime and the feed are still there.
TunnelLoop::~TunnelLoop() { pipes_.clear(); }

void TunnelLoop::log(std::uint64_t connection, const std::string& text) {
  std::fprintf(stderr, "[connection %llu] %s\n", static_cast<unsigned long long>(connection), text.c_str());
}

// Builds the pipe in place, as it cannot be copied. If the stream already has a pipe, that one is
// returned and `socket` is not handed over. The reference survives later insertions, but not the
// removal of the pipe.
StreamPipe& TunnelLoop::add_pipe(std::uint64_t stream, std::uint64_t connection, UniqueFd socket) {
  return pipes_.try_emplace(stream, context_, connection, stream, std::move(socket)).first->second;
}

StreamPipe& TunnelLoop::add_pipe(std::uint64_t stream, std::uint64_t connection,
                                 const std::vector<SocketAddress>& targets) {
  return pipes_.try_emplace(stream, context_, connection, stream, targets).first->second;
}

void TunnelLoop::drop_pipes_of(std::uint64_t connection) {
  for (auto& [stream, pipe] : pipes_)
    if (pipe.connection() == connection) pipe.on_connection_lost();
  // Pipes are erased here rather than in the loop above, where erasing would invalidate the
  // iteration.
  reap();
}

void TunnelLoop::run(const sigset_t* wait_mask) {
  while (!finished_ && !stop_requested()) {
    take_events();
    retry_backed_up();
    check_stall(Clock::now());
    on_time(Clock::now());
    // Comes after the steps above because a retry, a stall or the command's timer may have ended a
    // pipe; it also gets those pipes logged before a finish() returns.
    reap();
    if (finished_) return;

    fds_.clear();
    polled_pipes_.clear();
    for (auto& [stream, pipe] : pipes_) {
      // An entry with no events still reports errors and hang-ups, so a pipe that is no longer
      // watched must be left out, or a lasting hang-up could wake every ppoll at once.
      if (!pipe.watched()) continue;
      fds_.push_back({pipe.fd(), pipe.poll_events(), 0});
      polled_pipes_.push_back(&pipe);
    }
    const std::size_t own_start = fds_.size();
    // Must not remove pipes: polled_pipes_ already points at them. It may only append, since the
    // pipes' entries are matched by index.
    add_descriptors(fds_);
    // Past the budget no event is taken, so the feed is not watched either.
    const bool taking = context_.buffered <= kMaxBufferedBytes;
    if (taking) fds_.push_back({feed_.fd(), POLLIN, 0});

    const int wait = timeout_ms(Clock::now());
    timespec timeout{wait / 1000, (wait % 1000) * 1000000L};
    // ppoll swaps in `wait_mask` atomically. A blocked stop signal that arrives after the check at
    // the top of the loop stays pending and interrupts the wait, giving EINTR, and the check then
    // sees it.
    const int ready = ::ppoll(fds_.data(), fds_.size(), wait < 0 ? nullptr : &timeout, wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw CliError(kExitFailed, std::string("waiting for sockets failed: ") + std::strerror(errno));
    }
    if (ready == 0) continue;
    // Pipes come before the command's descriptors, because on_descriptor() may drop pipes and
    // leave these pointers dangling.
    for (std::size_t i = 0; i < polled_pipes_.size(); ++i)
      if (fds_[i].revents != 0) polled_pipes_[i]->on_ready(fds_[i].revents);
    // Leaves out the feed's entry, which is last when present; its events are taken at the start
    // of the next round.
    const std::size_t own_end = fds_.size() - (taking ? 1 : 0);
    for (std::size_t i = own_start; i < own_end; ++i)
      if (fds_[i].revents != 0) on_descriptor(fds_[i]);
  }
}

void TunnelLoop::take_events() {
  for (int handled = 0; handled < kEventsPerRound; ++handled) {
    // Checked before each event, since the one just dispatched may have used up the budget.
    if (context_.buffered > kMaxBufferedBytes) return;
    if (!feed_.take(event_)) return;
    dispatch(event_);
  }
}

void TunnelLoop::dispatch(const Event& event) {
  const std::uint32_t kind = event.kind();
  if (kind == NORVANE_QUIC_EVENT_STREAM_DATA || kind == NORVANE_QUIC_EVENT_STREAM_CLOSED) {
    // Events of a stream without a pipe are dropped and do not reach on_event(), so a command has
    // to add the pipe before the stream's data is dispatched.
    const auto found = pipes_.find(event.record.stream_id);
    // No pipe: it was reset, and this is the end that caused or the data still in flight.
    if (found == pipes_.end()) return;
    StreamPipe& pipe = found->second;
    if (kind == NORVANE_QUIC_EVENT_STREAM_DATA)
      pipe.on_data(event);
    else
      pipe.on_closed(event.record.code);
    // Said at once, so that the log keeps the order of events.
    if (pipe.done()) {
      log(pipe.connection(), "stream " + std::to_string(found->first) + " " + pipe.summary());
      pipes_.erase(found);
    }
    return;
  }
  on_event(event);
}

void TunnelLoop::check_stall(Clock::time_point now) {
  if (context_.buffered <= kMaxBufferedBytes) {
    over_budget_since_.reset();
    return;
  }
  if (!over_budget_since_) over_budget_since_ = now;
  // The clock starts in the first round seen over budget, and a single round back within it starts
  // the wait afresh.
  if (now - *over_budget_since_ < kStallLimit) return;
  // Resets as few pipes as needed, fullest first: with 10, 5 and 2 MiB waiting against a budget of
  // 16, dropping the first leaves 7 and spares the others. Each pass relies on abort_stalled()
  // lowering the shared count.
  while (context_.buffered > kMaxBufferedBytes) {
    StreamPipe* fullest = nullptr;
    for (auto& [stream, pipe] : pipes_)
      if (fullest == nullptr || pipe.unsent_bytes() > fullest->unsent_bytes()) fullest = &pipe;
    if (fullest == nullptr || fullest->unsent_bytes() == 0) break;
    fullest->abort_stalled();
  }
  over_budget_since_.reset();
}

void TunnelLoop::retry_backed_up() {
  const Clock::time_point now = Clock::now();
  for (auto& [stream, pipe] : pipes_)
    if (pipe.backed_up() && pipe.retry_at() <= now) pipe.retry(now);
}

void TunnelLoop::reap() {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if (!it->second.done()) {
      ++it;
      continue;
    }
    log(it->second.connection(), "stream " + std::to_string(it->first) + " " + it->second.summary());
    it = pipes_.erase(it);
  }
}

int TunnelLoop::timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> next = next_deadline();
  // Over budget the feed is not polled, so without this deadline ppoll could sleep past the stall
  // limit.
  if (over_budget_since_ && (!next || *over_budget_since_ + kStallLimit < *next)) next = *over_budget_since_ + kStallLimit;
  // No descriptor tells when a send queue has room again, so a refused write needs its own
  // wake-up.
  for (const auto& [stream, pipe] : pipes_)
    if (pipe.backed_up() && (!next || pipe.retry_at() < *next)) next = pipe.retry_at();
  if (!next) return -1;
  // A deadline already past gives 0, an immediate return; a negative result would make run() wait
  // without limit.
  const Clock::duration wait = *next > now ? *next - now : Clock::duration::zero();
  // Rounded up, so that a timer is not woken for just before its moment.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

}  // namespace nqtool
