// The library's scheduler: one io_context run by a fixed number of named worker threads,
// with a shutdown bounded in time. Each worker holds a share of the core that owns the
// io_context, so a worker left behind by the bounded shutdown never touches freed
// memory; the io_context (with its queued handlers and suspended coroutine frames) is
// destroyed when the last share goes.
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
  // the io_context.
  ~AsyncRuntime();

  asio::io_context& context();
  asio::any_io_executor executor();

  // Stops the io_context, joins the workers that end within `limit` (in total) and
  // detaches the rest; a worker calling this is detached, never joined. True when every
  // worker was joined. Later calls return the first result.
  bool shutdown(std::chrono::milliseconds limit);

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
