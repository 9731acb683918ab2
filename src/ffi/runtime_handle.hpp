// The handle the host holds, its call gate, and the guard every exported call holds while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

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

class InFlightGuard {
 public:
  InFlightGuard(NorvaneQuicRuntime& handle, std::shared_ptr<RuntimeInner> inner)
      : handle_(&handle), inner_(std::move(inner)) {}
  InFlightGuard(InFlightGuard&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), inner_(std::move(other.inner_)) {}
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  ~InFlightGuard();

  RuntimeInner& inner() const noexcept { return *inner_; }
  const std::shared_ptr<RuntimeInner>& inner_ptr() const noexcept { return inner_; }

 private:
  NorvaneQuicRuntime* handle_;
  std::shared_ptr<RuntimeInner> inner_;
};

// Absent when the handle is null or the runtime is closing.
std::optional<InFlightGuard> enter_runtime(NorvaneQuicRuntime* handle);

}  // namespace nq
