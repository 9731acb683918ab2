/*
 * Counts exported calls in and out under the gate lock, so a call is either counted before
 * `closing` is set or refused.
 */
#include "ffi/runtime_handle.hpp"

namespace nq {

InFlightGuard::~InFlightGuard() {
  // A moved-from guard holds null, so each entry is counted out once.
  if (handle_ == nullptr) return;
  {
    auto gate = handle_->gate.lock();
    if (gate->in_flight > 0) --gate->in_flight;
    if (gate->in_flight == 0 && gate->closing) handle_->idle.notify_all();
  }
}

std::optional<InFlightGuard> enter_runtime(NorvaneQuicRuntime* handle) {
  if (handle == nullptr) return std::nullopt;
  auto gate = handle->gate.lock();
  if (gate->closing) return std::nullopt;
  ++gate->in_flight;
  return std::optional<InFlightGuard>(std::in_place, *handle);
}

}  // namespace nq
