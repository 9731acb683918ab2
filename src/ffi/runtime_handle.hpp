// The handle the host holds, its call gate, and the guard every exported call holds while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ffi/runtime_inner.hpp"
#include "sync/guarded.hpp"

struct NorvaneQuicRuntime {
  struct GateState {
    std::uint64_t in_flight = 0;
    bool closing = false;
  };

  std::shared_ptr<nq::RuntimeInner> inner;
  nq::Guarded<GateState> gate;
  std::condition_variable idle;  // signalled when in_flight drops to 0 while closing
};

namespace nq {

// The close waits for every guard to go before it lets the handle's share of the runtime state go,
// so a guard refers to that share rather than taking one of its own: a share taken and dropped by
// every call would move its count's cache line between the host's core and the workers'.
class InFlightGuard {
 public:
  explicit InFlightGuard(NorvaneQuicRuntime& handle) : handle_(&handle) {}
  InFlightGuard(InFlightGuard&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  ~InFlightGuard();

  RuntimeInner& inner() const noexcept { return *handle_->inner; }
  const std::shared_ptr<RuntimeInner>& inner_ptr() const noexcept { return handle_->inner; }

 private:
  NorvaneQuicRuntime* handle_;
};

// Absent when the handle is null or the runtime is closing.
std::optional<InFlightGuard> enter_runtime(NorvaneQuicRuntime* handle);

}  // namespace nq
