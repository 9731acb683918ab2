// The shared state of one runtime: every call in progress and every background task holds it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/async_runtime.hpp"
#include "async/broadcast.hpp"
#include "async/idle_spin.hpp"
#include "async/loop_set.hpp"
#include "async/wake_all_notify.hpp"
#include "ffi/event_queue.hpp"
#include "sync/guarded.hpp"

namespace nq {

struct EndpointEntry;
struct ConnectionEntry;
struct StreamEntry;

template <class Entry>
using Registry = Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<Entry>>>;

// Members are declared in reverse teardown order: the async runtime goes first, the last-error
// text last.
struct RuntimeInner {
  Guarded<std::string> last_error;
  Registry<StreamEntry> streams;
  Registry<ConnectionEntry> connections;
  Registry<EndpointEntry> endpoints;
  async::BroadcastSetter shutdown{false};
  async::WakeAllNotify event_space;
  async::WakeAllNotify lifecycle_space;  // the lifecycle events fell below their bound (see lifecycle_room)
  std::condition_variable events_ready;
  // Counts pushes into the queue and its closing, so that a poller can watch for them without
  // the lock while it spins.
  alignas(64) std::atomic<std::uint64_t> event_pushes{0};
  alignas(64) async::IdleSpin poll_spin;
  async::SetTraffic traffic;  // what the workers' loops moved: a busy runtime's pollers do not spin
  Guarded<EventQueueState> events;
  SparePayloads spare_payloads;  // taken events' buffers, for the next stream data events
  std::atomic<std::uint64_t> next_id{1};
  Guarded<std::unique_ptr<async::AsyncRuntime>> runtime;

  explicit RuntimeInner(std::unique_ptr<async::AsyncRuntime> async_runtime);
  ~RuntimeInner();
  RuntimeInner(const RuntimeInner&) = delete;
  RuntimeInner& operator=(const RuntimeInner&) = delete;

  std::uint64_t allocate_id() noexcept { return next_id.fetch_add(1, std::memory_order_relaxed); }
};

// Replaces the runtime's last-error text; dropped when that lock is damaged.
void set_error(RuntimeInner& inner, std::string message);

// Starts `task` detached on `executor`, one of the async runtime's loops (the one that owns the
// task's object: its endpoint or connection), or discards it unstarted when the runtime is gone.
// `on_failure` runs when the task ends by an exception or cannot be started: it reports the end of
// the task's object, which would otherwise be lost. A task dropped with the runtime reports nothing.
void spawn_on_runtime(RuntimeInner& inner, const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::function<void()> on_failure = {});

// Registry helpers: a damaged registry behaves as an empty map that takes no insertions.
template <class Entry>
std::shared_ptr<Entry> registry_find(Registry<Entry>& registry, std::uint64_t id) {
  auto map = registry.lock();
  if (map.damaged()) return nullptr;
  auto it = map->find(id);
  return it == map->end() ? nullptr : it->second;
}

template <class Entry>
void registry_insert(Registry<Entry>& registry, std::uint64_t id, std::shared_ptr<Entry> entry) {
  auto map = registry.lock();
  if (map.damaged()) return;
  (*map)[id] = std::move(entry);
}

template <class Entry>
std::shared_ptr<Entry> registry_remove(Registry<Entry>& registry, std::uint64_t id) {
  auto map = registry.lock();
  if (map.damaged()) return nullptr;
  auto it = map->find(id);
  if (it == map->end()) return nullptr;
  auto entry = std::move(it->second);
  map->erase(it);
  return entry;
}

}  // namespace nq
