/*
 * Blocks two signals in the constructing thread and restores its saved mask on destruction.
 */
#include "stop_signal_mask.hpp"

#include <pthread.h>

namespace nqtool {

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &previous_);
  wait_mask_ = previous_;
  // Let through even if previous_ had them blocked.
  sigdelset(&wait_mask_, SIGINT);
  sigdelset(&wait_mask_, SIGTERM);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace nqtool
