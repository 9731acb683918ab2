// The runtime's lifecycle as the host sees it, with a look inside where the host cannot.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ffi/runtime_handle.hpp"
#include "norvane_quic.h"

namespace nq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first worker's loop, where the tests below start their tasks.
asio::any_io_executor first_worker(RuntimeInner& inner) { return (*inner.runtime.lock())->executor(0); }

// Coroutines take their state as parameters: a lambda's captures would not outlive the lambda.
asio::awaitable<void> report_thread_name(std::shared_ptr<std::promise<std::string>> name) {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  name->set_value(buffer);
  co_return;
}

asio::awaitable<void> hold_worker_hostage(std::shared_ptr<std::promise<void>> started,
                                          std::shared_ptr<std::promise<void>> release,
                                          std::shared_ptr<std::promise<void>> finished) {
  started->set_value();
  release->get_future().wait();  // blocks the worker thread itself
  finished->set_value();
  co_return;
}

asio::awaitable<void> signal_done(std::shared_ptr<std::promise<void>> done) {
  done->set_value();
  co_return;
}

// Starts another task before its own first wait, as the accept loop and a connection's stream
// acceptor do when a handshake or a stream is already complete.
asio::awaitable<void> spawn_before_waiting(RuntimeInner& inner, std::shared_ptr<std::promise<void>> done) {
  spawn_on_runtime(inner, first_worker(inner), signal_done(std::move(done)));
  co_return;
}

asio::awaitable<void> spawn_from_worker(RuntimeInner& inner, std::shared_ptr<std::promise<void>> done) {
  spawn_on_runtime(inner, first_worker(inner), spawn_before_waiting(inner, std::move(done)));
  co_return;
}

TEST(Runtime, WorkersBearTheRuntimeName) {
  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  auto name = std::make_shared<std::promise<std::string>>();
  auto got = name->get_future();
  spawn_on_runtime(*rt->inner, first_worker(*rt->inner), report_thread_name(name));
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "norvane-quic-io");
  norvane_quic_runtime_close(rt);
}

// A task started from a worker thread may start another one before it first waits: starting a
// task never runs it inside the starter's call, which holds the runtime slot.
TEST(Runtime, TaskStartedFromAWorkerMayStartAnotherAtOnce) {
  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn_on_runtime(*rt->inner, first_worker(*rt->inner), spawn_from_worker(*rt->inner, done));
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  norvane_quic_runtime_close(rt);
}

TEST(Runtime, IdentifiersAreSharedAndStartAtOne) {
  NorvaneQuicRuntime* a = nullptr;
  NorvaneQuicRuntime* b = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&a), 0);
  ASSERT_EQ(norvane_quic_runtime_open(&b), 0);
  EXPECT_EQ(a->inner->allocate_id(), 1u);
  EXPECT_EQ(a->inner->allocate_id(), 2u);
  EXPECT_EQ(b->inner->allocate_id(), 1u);
  norvane_quic_runtime_close(a);
  norvane_quic_runtime_close(b);
}

TEST(Runtime, PollerWaitingWithoutLimitWakesAtClose) {
  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  std::atomic<bool> entered{false};
  auto poller = std::async(std::launch::async, [&] {
    NorvaneQuicEvent event;
    entered = true;
    return norvane_quic_next_event(rt, -1, &event, nullptr, 0, nullptr);
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let it block; the result is the same if it has not yet
  norvane_quic_runtime_close(rt);
  ASSERT_EQ(poller.wait_for(5s), std::future_status::ready);
  const int status = poller.get();
  EXPECT_TRUE(status == 0 || status == -1) << status;
}

TEST(Runtime, CloseIsBoundedWhenAWorkerDoesNotStopAndRefusesCallsMeanwhile) {
  NorvaneQuicRuntime* rt = nullptr;
  ASSERT_EQ(norvane_quic_runtime_open(&rt), 0);
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  auto finished_future = finished->get_future();
  spawn_on_runtime(*rt->inner, first_worker(*rt->inner), hold_worker_hostage(started, release, finished));
  ASSERT_EQ(started_future.wait_for(5s), std::future_status::ready);

  std::atomic<bool> closing{false};
  auto prober = std::async(std::launch::async, [&] {
    while (!closing) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // close is now waiting for the hostage worker
    char text[8];
    return norvane_quic_last_error(rt, text, sizeof text);
  });
  const auto begin = Clock::now();
  closing = true;
  norvane_quic_runtime_close(rt);
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(prober.get(), -1);

  release->set_value();
  ASSERT_EQ(finished_future.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(200ms);  // the detached worker leaves run() and frees the context
}

}  // namespace
}  // namespace nq
