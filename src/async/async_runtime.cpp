#include "async/async_runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <pthread.h>

#include <condition_variable>
#include <system_error>

#include "async/idle_spin.hpp"
#include "async/loop_set.hpp"

namespace nq::async {

namespace {

// One worker's loop. Run by one thread only, which lets the scheduler keep the handlers that
// thread posts to itself in a queue of its own, without waking anyone.
class WorkerLoop : public asio::io_context {
 public:
  WorkerLoop() : asio::io_context(1) {}
  // Destroys every queued handler and suspended coroutine frame, without destroying the loop.
  void shut_down() { shutdown(); }
};

// Runs `loop` until it is stopped, polling it for up to the spin budget each time it runs out of
// handlers before blocking in the reactor (see idle_spin.hpp). Finding out that it ran out costs a
// non-blocking reactor run, which a loop busy with data would pay between most of its batches: such
// a loop runs as run() does (blocking in the reactor only when nothing is ready) until its window
// is over.
void run_spinning(asio::io_context& loop, IdleSpin& spin) {
  const std::atomic<std::size_t>* traffic = loop_traffic(loop);
  for (;;) {
    if (loop.stopped()) return;
    if (traffic != nullptr) spin.note_traffic(IdleSpin::Clock::now(), traffic->load(std::memory_order_relaxed));
    if (spin.busy()) {
      loop.run_for(IdleSpin::kBusyWindow);
      continue;
    }
    while (loop.poll() > 0) {
    }
    if (loop.stopped()) return;
    if (spin.should_spin()) {
      const bool found = IdleSpin::poll_until([&] { return loop.poll() > 0; },
                                              IdleSpin::Clock::now() + IdleSpin::kBudget);
      spin.spun(found);
      if (found) continue;
    }
    if (loop.run_one() == 0) return;
  }
}

}  // namespace

// Shared by the runtime object and every worker thread; the last share destroys the loops.
struct AsyncRuntime::Core {
  explicit Core(std::size_t worker_count)
      : spins(IdleSpin::fits(IdleSpin::usable_cpus(), worker_count)), finished(worker_count, false) {
    std::vector<asio::io_context*> set;
    for (std::size_t i = 0; i < worker_count; ++i) {
      loops.push_back(std::make_unique<WorkerLoop>());
      set.push_back(loops.back().get());
      work.push_back(asio::make_work_guard(*loops.back()));
    }
    make_loop_set(set);
  }

  // An object on one loop may be held by a handler or frame of another: every loop is shut down
  // before any is destroyed, so what a shutdown releases finds the loops it belongs to still in
  // place. A second round takes what the first round's releases posted to loops already shut down.
  ~Core() {
    for (int round = 0; round < 2; ++round)
      for (auto& loop : loops) loop->shut_down();
  }

  const bool spins;  // whether the workers poll a while before they sleep
  std::vector<std::unique_ptr<WorkerLoop>> loops;
  // Keeps run() going while no handler is queued; only stop() ends the workers.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mutex;
  std::condition_variable worker_finished;
  std::vector<bool> finished;  // guarded by mutex; one flag per worker

  static void run_worker(std::shared_ptr<Core> core, std::size_t index) {
    asio::io_context& loop = *core->loops[index];
    IdleSpin spin(core->spins);
    for (;;) {
      try {
        if (spin.enabled()) {
          run_spinning(loop, spin);
        } else {
          loop.run();
        }
      } catch (...) {
        // A handler that throws must not take the worker down with it.
      }
      if (loop.stopped()) break;
    }
    {
      std::lock_guard lock(core->mutex);
      core->finished[index] = true;
    }
    core->worker_finished.notify_all();
  }
};

std::unique_ptr<AsyncRuntime> AsyncRuntime::start(std::size_t worker_count, std::string thread_name) {
  if (worker_count == 0)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "async runtime without workers");
  constexpr std::size_t kThreadNameLimit = 15;  // the kernel's limit, without the terminator
  if (thread_name.size() > kThreadNameLimit) thread_name.resize(kThreadNameLimit);

  // If a thread cannot be created, the destructor stops and joins those already running.
  auto runtime = std::make_unique<AsyncRuntime>(CreateKey{}, worker_count);
  runtime->workers_.reserve(worker_count);
  runtime->worker_ids_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    auto& worker = runtime->workers_.emplace_back(&Core::run_worker, runtime->core_, i);
    // Named from here so the name is in place when start() returns; nothing can be
    // queued for the worker before that.
    pthread_setname_np(worker.native_handle(), thread_name.c_str());
    runtime->worker_ids_.push_back(worker.get_id());
  }
  return runtime;
}

AsyncRuntime::AsyncRuntime(CreateKey, std::size_t worker_count)
    : core_(std::make_shared<Core>(worker_count)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(std::chrono::seconds(5)); }

std::size_t AsyncRuntime::worker_count() const noexcept { return core_->loops.size(); }

bool AsyncRuntime::spins_when_idle() const noexcept { return core_->spins; }

asio::io_context& AsyncRuntime::context() { return *core_->loops.front(); }

asio::any_io_executor AsyncRuntime::executor() { return core_->loops.front()->get_executor(); }

asio::any_io_executor AsyncRuntime::executor(std::size_t worker) { return core_->loops.at(worker)->get_executor(); }

bool AsyncRuntime::running_in_this_thread() const {
  const auto me = std::this_thread::get_id();
  for (const auto& id : worker_ids_)
    if (id == me) return true;
  return false;
}

bool AsyncRuntime::shutdown(std::chrono::milliseconds limit) {
  std::lock_guard guard(shutdown_mutex_);
  if (shutdown_result_) return *shutdown_result_;

  for (auto& loop : core_->loops) loop->stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto me = std::this_thread::get_id();
  std::vector<bool> finished;
  {
    // A worker that shuts its own runtime down cannot finish while we wait.
    std::unique_lock lock(core_->mutex);
    core_->worker_finished.wait_until(lock, deadline, [&] {
      for (std::size_t i = 0; i < workers_.size(); ++i)
        if (worker_ids_[i] != me && !core_->finished[i]) return false;
      return true;
    });
    finished = core_->finished;
  }

  bool all_joined = true;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (finished[i]) {
      workers_[i].join();  // it has left run() and only has to return
    } else {
      workers_[i].detach();  // it keeps its own share of the core
      all_joined = false;
    }
  }
  shutdown_result_ = all_joined;
  return all_joined;
}

}  // namespace nq::async
