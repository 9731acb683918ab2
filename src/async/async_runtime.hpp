// The library's scheduler: a fixed number of named worker threads, each running an event loop
// (io_context) of its own, with a shutdown bounded in time. The loops form one set (see
// loop_set.hpp): endpoints and connections bound through any of them are spread over all, and
// each then runs on its own worker only. Each worker holds a share of the core that owns every
// loop, so a worker left behind by the bounded shutdown never touches freed memory; the loops
// (with their queued handlers and suspended coroutine frames) are destroyed when the last share
// goes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nq::async {

class AsyncRuntime {
  struct CreateKey {
    explicit CreateKey() = default;
  };

 public:
  // Throws std::system_error when the threads cannot be created (or worker_count is 0).
  // Each worker is named with the first 15 bytes of `thread_name`.
  static std::unique_ptr<AsyncRuntime> start(std::size_t worker_count, std::string thread_name);

  AsyncRuntime(CreateKey, std::size_t worker_count);
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // Shuts down with a 5 s limit unless already done, then drops this object's share of
  // the loops.
  ~AsyncRuntime();

  std::size_t worker_count() const noexcept;
  // The first worker's loop and executor, for work that has no owner of its own; what is bound
  // through this loop is placed over every worker's.
  asio::io_context& context();
  asio::any_io_executor executor();
  // The loop of one worker (index below worker_count()).
  asio::any_io_executor executor(std::size_t worker);

  // Stops every loop, joins the workers that end within `limit` (in total) and
  // detaches the rest; a worker calling this is detached, never joined. True when every
  // worker was joined. Later calls return the first result.
  bool shutdown(std::chrono::milliseconds limit);

  // Whether idle workers poll a while before they sleep (see idle_spin.hpp); a host thread that
  // waits for the workers may do the same.
  bool spins_when_idle() const noexcept;

  // Whether the calling thread is one of the workers.
  bool running_in_this_thread() const;

 private:
  struct Core;

  std::shared_ptr<Core> core_;
  std::vector<std::thread> workers_;          // touched only by start() and shutdown()
  std::vector<std::thread::id> worker_ids_;   // fixed once start() returns
  std::mutex shutdown_mutex_;
  std::optional<bool> shutdown_result_;       // guarded by shutdown_mutex_
};

}  // namespace nq::async
