// SIGINT and SIGTERM kept blocked except inside one wait (ppoll with wait_mask()), so that a
// stop request can never slip in between checking stop_requested() and going to sleep. Threads
// started while this is alive inherit the block, so the signals reach the waiting thread.
#pragma once

#include <csignal>

namespace nqtool {

class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
  ~StopSignalsBlocked();

  // The signal mask to wait with: the one before, with the stop signals let through.
  const sigset_t* wait_mask() const { return &wait_mask_; }

 private:
  sigset_t previous_;
  sigset_t wait_mask_;
};

}  // namespace nqtool
