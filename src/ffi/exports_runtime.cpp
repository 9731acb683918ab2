// norvane_quic_runtime_open / norvane_quic_runtime_close.
#include <chrono>
#include <memory>
#include <vector>

#include "ffi/endpoint_lifecycle.hpp"
#include "ffi/fault_barrier.hpp"
#include "ffi/runtime_handle.hpp"
#include "norvane_quic.h"

namespace {

constexpr std::size_t kWorkerThreads = 2;
// 18 bytes; the kernel keeps the first 15 ("norvane-quic-io"), which still say what the thread is.
constexpr const char* kWorkerThreadName = "norvane-quic-io-wk";
constexpr std::chrono::seconds kShutdownLimit{5};

}  // namespace

extern "C" NORVANE_QUIC_API int32_t norvane_quic_runtime_open(NorvaneQuicRuntime** out_runtime) {
  return nq::status_barrier([&]() -> int32_t {
    if (out_runtime == nullptr) return NORVANE_QUIC_ERR_INVALID_ARGUMENT;
    *out_runtime = nullptr;
    std::unique_ptr<nq::async::AsyncRuntime> async_runtime;
    try {
      async_runtime = nq::async::AsyncRuntime::start(kWorkerThreads, kWorkerThreadName);
    } catch (...) {
      return nq::kStatusInternal;
    }
    auto handle = std::make_unique<NorvaneQuicRuntime>();
    handle->inner = std::make_shared<nq::RuntimeInner>(std::move(async_runtime));
    *out_runtime = handle.release();
    return NORVANE_QUIC_OK;
  });
}

extern "C" NORVANE_QUIC_API void norvane_quic_runtime_close(NorvaneQuicRuntime* runtime) {
  nq::silent_barrier([&] {
    if (runtime == nullptr) return;
    std::unique_ptr<NorvaneQuicRuntime> handle(runtime);
    nq::RuntimeInner& inner = *handle->inner;

    handle->gate.lock()->closing = true;
    nq::close_event_queue(inner);
    inner.shutdown.set(true);
    inner.event_space.notify_all();
    {
      auto gate = handle->gate.lock();
      handle->idle.wait(gate.native(), [&] { return gate->in_flight == 0; });
    }

    std::vector<std::shared_ptr<nq::EndpointEntry>> endpoints;
    {
      auto map = inner.endpoints.lock();
      if (!map.damaged()) {
        endpoints.reserve(map->size());
        for (auto& [id, entry] : *map) endpoints.push_back(std::move(entry));
        map->clear();
      }
    }
    for (auto& entry : endpoints) {
      nq::close_endpoint_entry(inner, entry);
      entry.reset();
    }

    // The io_context outlives the handle's share of the runtime state, so whatever that share
    // releases (entries, their sockets and timers) is destroyed while the io_context exists.
    std::unique_ptr<nq::async::AsyncRuntime> stopped;
    {
      auto slot = inner.runtime.lock();
      if (!slot.damaged()) {
        stopped = std::move(*slot);
        if (stopped) stopped->shutdown(kShutdownLimit);
      }
    }
    handle->inner.reset();
    // Calls refused while the close ran have touched the gate; let the last of them leave it
    // before the handle goes away.
    { auto gate = handle->gate.lock(); }
    handle.reset();
    stopped.reset();
  });
}
