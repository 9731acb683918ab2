// Tests of the async primitives: wakers, broadcast booleans, wake-all notifications,
// the bounded queue, child tasks, branch selection and the worker runtime.
#include "async/async_runtime.hpp"
#include "async/bounded_queue.hpp"
#include "async/broadcast.hpp"
#include "async/child_task.hpp"
#include "async/select.hpp"
#include "async/wake_all_notify.hpp"
#include "async/waker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nq::async::AsyncRuntime;
using nq::async::BroadcastObserver;
using nq::async::BroadcastSetter;
using nq::async::QueueConsumer;
using nq::async::QueueProducer;
using nq::async::SendOutcome;
using nq::async::WakeAllNotify;
using nq::async::Waker;
using nq::async::WakerList;
using Change = BroadcastObserver::Change;

constexpr auto kLimit = 30s;  // upper bound for any wait; reached only when a wake is lost

// Counts coroutines that ended and those that ended with an exception.
struct Outcomes {
  // Counts every end, thrown or not, while failed counts only the thrown ones. A test that reads
  // finished 2 and failed 0 therefore knows that both bodies ran to their normal end.
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
};

// Starts body on executor and records its end in outcomes. The handler takes a trailing pack so
// that one lambda fits both awaitable<void>, which reports only the error, and awaitable<T>, which
// adds a value. outcomes is held by reference, so it has to live for as long as the context may
// still run handlers.
template <class T>
void spawn(asio::any_io_executor executor, asio::awaitable<T> body, Outcomes& outcomes) {
  asio::co_spawn(executor, std::move(body), [&outcomes](std::exception_ptr error, auto&&...) {
    if (error) ++outcomes.failed;
    ++outcomes.finished;
  });
}

// Runs `context` on `threads` threads until its work is done (or the limit passes).
void run_threads(asio::io_context& context, int threads) {
  // The calling thread is one of the workers, so threads = 2 starts one extra. Work has to be
  // spawned before this call, because run_for returns at once on a context with nothing
  // outstanding.
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { context.run_for(kLimit); });
  context.run_for(kLimit);
  for (auto& thread : extra) thread.join();
}

// Number of threads of this process that bear `name`, to see detached workers end.
int threads_named(const std::string& name) {
  // Linux lists one directory per thread here, and its comm file holds the name cut to 15 bytes,
  // so a longer name would never match. A thread that ends during the walk leaves a file that
  // cannot be read and is simply not counted.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Waits (bounded) until no thread named `name` is left.
bool threads_ended(const std::string& name) {
  // Detached threads cannot be joined, so their end is seen by polling the thread list every
  // millisecond.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (threads_named(name) > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A token whose last copy fulfils `promise`; handed to a coroutine as a parameter, it
// lives exactly as long as the coroutine frame, started or not.
std::shared_ptr<void> signal_when_destroyed(std::promise<void>& promise) {
  // A shared_ptr made with a deleter calls it even for a null pointer, so no object is needed. The
  // promise is held by reference and must outlive every copy. It can be fulfilled once only, so
  // each token needs a promise of its own.
  return std::shared_ptr<void>(nullptr, [&promise](void*) { promise.set_value(); });
}

// Both parameters are taken by value and so live in the frame. The loop never ends by itself: the
// token goes only when the suspended frame is destroyed, which is what the teardown tests watch
// for.
asio::awaitable<void> wait_forever_holding(std::shared_ptr<Waker> waker, std::shared_ptr<void> token) {
  for (;;) co_await waker->wait();
}

// Adds one to count for each completed wait, so coalesced wakes show up as a smaller number than
// the calls to wake(). It never returns; its frame goes with the context.
asio::awaitable<void> count_wakes(std::shared_ptr<Waker> waker, int& count) {
  for (;;) {
    co_await waker->wait();
    ++count;
  }
}

// ---------------------------------------------------------------------------------------
// Waker

TEST(AsyncWaker, WakeBeforeWaitIsRemembered) {
  int completions = 0;
  asio::io_context context;
  auto waker = Waker::create();
  waker->wake();
  asio::co_spawn(context, count_wakes(waker, completions), asio::detached);
  // poll() runs whatever is ready and returns without blocking. The coroutine takes the remembered
  // wake, counts it, loops and suspends in its second wait, all within this call.
  context.poll();
  EXPECT_EQ(completions, 1);
  context.poll();
  EXPECT_EQ(completions, 1) << "a wake completes one wait only";
}

TEST(AsyncWaker, WakesCoalesceIntoOneCompletion) {
  struct Case {
    int wakes_before_wait;
    int wakes_while_waiting;
    int expected;
  };
  // Wakes before the first poll merge into one completion, and so do those made while suspended.
  // For {3, 3, 2}, the first three leave one remembered wake, which the first poll consumes; the
  // next three complete the second wait once, giving 2.
  const Case cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 5, 1}, {1, 0, 1}, {7, 0, 1}, {3, 3, 2}, {100, 100, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wakes_before_wait << " before, " << c.wakes_while_waiting << " while waiting");
    int completions = 0;
    asio::io_context context;
    auto waker = Waker::create();
    for (int i = 0; i < c.wakes_before_wait; ++i) waker->wake();
    asio::co_spawn(context, count_wakes(waker, completions), asio::detached);
    context.poll();  // consumes a remembered wake, then suspends
    for (int i = 0; i < c.wakes_while_waiting; ++i) waker->wake();
    context.poll();
    // A further poll shows that no surplus wake was kept back to complete another wait.
    context.poll();
    EXPECT_EQ(completions, c.expected);
  }
}

TEST(AsyncWaker, WakeNeverResumesTheWaiterInline) {
  int completions = 0;
  asio::io_context context;
  auto waker = Waker::create();
  asio::co_spawn(context, count_wakes(waker, completions), asio::detached);
  context.poll();
  waker->wake();
  // Nothing has run the context since wake(), so a count of 1 here could only come from resuming
  // the waiter inside the call.
  EXPECT_EQ(completions, 0) << "wake() ran the waiter on the caller's stack";
  context.poll();
  EXPECT_EQ(completions, 1);
}

TEST(AsyncWaker, CrossThreadPingPongNeverLosesAWake) {
  constexpr int kRounds = 10'000;
  asio::io_context context(2);
  auto a = Waker::create();
  auto b = Waker::create();
  std::atomic<int> rounds{0};
  Outcomes outcomes;
  // The coroutine lambdas in these tests are named locals because a frame refers to its closure
  // and does not copy the captures. Calling a temporary lambda would leave the running coroutine
  // with dangling references.
  auto starter = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // Each side wakes the other and then waits for the reply, so at most one wake per waker is
      // outstanding and coalescing cannot swallow a round. A single lost wake would stall both
      // sides, and finished would stay below 2 when the time limit ends the run.
      b->wake();
      co_await a->wait();
      ++rounds;
    }
  };
  auto answerer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await b->wait();
      a->wake();
    }
  };
  spawn(context.get_executor(), answerer(), outcomes);
  spawn(context.get_executor(), starter(), outcomes);
  run_threads(context, 2);
  EXPECT_EQ(outcomes.finished, 2);
  EXPECT_EQ(outcomes.failed, 0);
  EXPECT_EQ(rounds, kRounds);
}

TEST(AsyncWaker, WakesFromAForeignThreadUnderLoad) {
  constexpr int kRounds = 5'000;
  asio::io_context context(2);
  auto waker = Waker::create();
  // The foreign thread sends its next wake only after this acknowledgement. Without it, several
  // wakes could merge into one completion and the waiter would never reach kRounds.
  std::counting_semaphore<> acknowledged(0);
  Outcomes outcomes;
  auto waiter = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await waker->wait();
      acknowledged.release();
    }
  };
  // Unrelated load on the same context, so the waiter resumes on either worker.
  std::atomic<bool> stop_load{false};
  // Reposting itself in a loop keeps both workers busy, and also keeps the context from running
  // out of work until stop_load is set.
  auto load = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    while (!stop_load) co_await asio::post(executor, asio::use_awaitable);
  };
  spawn(context.get_executor(), waiter(), outcomes);
  spawn(context.get_executor(), load(), outcomes);
  int acknowledged_rounds = 0;
  std::thread waking([&] {
    for (int i = 0; i < kRounds; ++i) {
      waker->wake();
      if (!acknowledged.try_acquire_for(kLimit)) break;
      ++acknowledged_rounds;
    }
    // Set after a timed-out acknowledgement as well, since the load coroutine would otherwise keep
    // spinning until the time limit.
    stop_load = true;
  });
  run_threads(context, 2);
  waking.join();
  EXPECT_EQ(acknowledged_rounds, kRounds);
  EXPECT_EQ(outcomes.finished, 2);
  EXPECT_EQ(outcomes.failed, 0);
}

TEST(AsyncWaker, PendingWakeWinsAgainstATimerInAnAwaitableOperator) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  auto waker = Waker::create();
  std::size_t winner = 99;
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waker->wake();
    // The wake is already pending when the wait starts, so the left operand wins and index() is 0.
    // The operator cancels the loser and completes only when both sides have ended, so the
    // one-hour timer does not hold up the run.
    const auto result = co_await (waker->wait() || timer.async_wait(asio::use_awaitable));
    winner = result.index();
  };
  Outcomes outcomes;
  spawn(context.get_executor(), body(), outcomes);
  context.run_for(kLimit);  // returns once the losing timer is cancelled
  EXPECT_EQ(outcomes.finished, 1);
  EXPECT_EQ(outcomes.failed, 0);
  EXPECT_EQ(winner, 0u);
}

TEST(AsyncWaker, CancelledWaitFreesTheWaiterSlot) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  auto waker = Waker::create();
  std::size_t winner = 99;
  bool woken_after = false;
  auto body = [&]() -> asio::awaitable<void> {
    // An expiry of 0ms lets the timer win while the waker's wait is suspended, which makes index()
    // 1 and cancels that wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
    const auto result = co_await (waker->wait() || timer.async_wait(asio::use_awaitable));
    winner = result.index();
    // The cancelled wait's timer is gone; waking must not touch it and the next wait works.
    waker->wake();
    // The wake above came with nobody waiting, so it must be remembered and complete this wait.
    // Had it been spent on the cancelled one, the body would hang here and woken_after would stay
    // false.
    co_await waker->wait();
    woken_after = true;
  };
  Outcomes outcomes;
  spawn(context.get_executor(), body(), outcomes);
  context.run_for(kLimit);
  EXPECT_EQ(outcomes.failed, 0);
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(woken_after);
}

TEST(AsyncWaker, SuspendedWaiterIsDestroyedWithItsContext) {
  // Later contexts may take the first one's address; their waiters must still be found.
  auto waker = Waker::create();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "context " << round);
    // Declared outside the inner block so that it is still alive when the context's destructor
    // drops the frame and, with it, the token.
    std::promise<void> destroyed;
    auto destroyed_future = destroyed.get_future();
    {
      asio::io_context context;
      asio::co_spawn(context, wait_forever_holding(waker, signal_when_destroyed(destroyed)), asio::detached);
      context.poll();
      EXPECT_NE(destroyed_future.wait_for(0s), std::future_status::ready);
    }
    // Destroying the context destroys its suspended frames on this thread, so the signal must be
    // there without any waiting.
    EXPECT_EQ(destroyed_future.wait_for(0s), std::future_status::ready);
  }
  waker->wake();  // the waiters are gone: must be harmless
}

TEST(AsyncWakerList, WakesEveryLiveWakerAndForgetsExpiredOnes) {
  int first = 0;
  int second = 0;
  asio::io_context context;
  WakerList list;
  auto a = Waker::create();
  auto b = Waker::create();
  // The temporary is the only owner of each waker, so it is gone when the statement ends and the
  // list keeps a thousand dead entries ahead of the two live ones.
  for (int i = 0; i < 1000; ++i) list.add(Waker::create());  // expire at once
  list.add(a);
  list.add(b);
  asio::co_spawn(context, count_wakes(a, first), asio::detached);
  asio::co_spawn(context, count_wakes(b, second), asio::detached);
  context.poll();
  list.wake_all();
  context.poll();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  b.reset();  // its waiting frame still holds it; the list only has a weak reference
  // Waking does not use up the entries: a is woken a second time without having been added again.
  list.wake_all();
  context.poll();
  EXPECT_EQ(first, 2);
}

// ---------------------------------------------------------------------------------------
// Broadcast boolean

TEST(AsyncBroadcast, SetWakesEveryObserver) {
  constexpr int kObservers = 5;
  asio::io_context context;
  BroadcastSetter setter(false);
  std::vector<Change> changes;
  std::vector<bool> values;
  auto watch = [&](BroadcastObserver observer) -> asio::awaitable<void> {
    // Observers report only sets made after they subscribed. The initial false is no change, which
    // is why changes is still empty after the first poll.
    changes.push_back(co_await observer.changed());
    values.push_back(observer.get());
    EXPECT_FALSE(observer.has_changed()) << "changed() marks the change seen";
  };
  for (int i = 0; i < kObservers; ++i) asio::co_spawn(context, watch(setter.subscribe()), asio::detached);
  context.poll();
  EXPECT_TRUE(changes.empty());
  setter.set(true);
  context.poll();
  EXPECT_EQ(changes, std::vector<Change>(kObservers, Change::Changed));
  EXPECT_EQ(values, std::vector<bool>(kObservers, true));
}

// Applies a series of steps to one observer and checks whether it reports an unseen change and
// which value it reads. The table fixes that sets are tracked, not differences in value, so
// setting false over false counts, and that a gone writer is a change which mark_seen() cannot
// clear.
TEST(AsyncBroadcast, ChangeTracking) {
  enum class Step { Set, SetFalse, MarkSeen, Subscribe, Copy, DropWriter };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // applied to the observer under test
    bool has_changed;
    bool value;
  };
  const std::vector<Case> cases = {
      {"fresh observer", {}, false, false},
      {"set after subscribe", {Step::Set}, true, true},
      {"same value set again counts", {Step::SetFalse}, true, false},
      {"subscribed after the set", {Step::Set, Step::Subscribe}, false, true},
      {"marked seen", {Step::Set, Step::MarkSeen}, false, true},
      {"copy keeps the unseen change", {Step::Set, Step::Copy}, true, true},
      {"copy of a seen observer", {Step::Set, Step::MarkSeen, Step::Copy}, false, true},
      {"writer gone", {Step::DropWriter}, true, false},
      {"writer gone stays a change", {Step::Set, Step::DropWriter, Step::MarkSeen}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so that DropWriter can destroy it midway. No Set or Subscribe step may
    // follow DropWriter, because the optional is then empty.
    std::optional<BroadcastSetter> setter(std::in_place, false);
    BroadcastObserver observer = setter->subscribe();
    for (const auto step : c.steps) {
      switch (step) {
        case Step::Set: setter->set(true); break;
        case Step::SetFalse: setter->set(false); break;
        case Step::MarkSeen: observer.mark_seen(); break;
        case Step::Subscribe: observer = setter->subscribe(); break;
        case Step::Copy: {
          // With {Set, Copy}, the copy is taken while the change is unseen, the original is marked
          // seen, and the copy is put back. has_changed() is true only if each observer keeps its
          // own seen mark.
          const BroadcastObserver copy = observer;
          observer.mark_seen();  // the copy must not follow the original
          observer = copy;
          break;
        }
        case Step::DropWriter: setter.reset(); break;
      }
    }
    EXPECT_EQ(observer.has_changed(), c.has_changed);
    EXPECT_EQ(observer.get(), c.value);
  }
}

TEST(AsyncBroadcast, SetWithoutObserversIsStored) {
  BroadcastSetter setter(false);
  setter.set(true);
  EXPECT_TRUE(setter.get());
  const auto observer = setter.subscribe();
  EXPECT_TRUE(observer.get());
  // A new observer starts out having seen the current state: it reads the stored true but reports
  // no change.
  EXPECT_FALSE(observer.has_changed());
}

TEST(AsyncBroadcast, WriterGoneWakesWaitingObservers) {
  asio::io_context context;
  std::optional<BroadcastSetter> setter(std::in_place, true);
  std::vector<Change> changes;
  auto watch = [&](BroadcastObserver observer) -> asio::awaitable<void> {
    changes.push_back(co_await observer.changed());
    EXPECT_TRUE(observer.writer_gone());
    EXPECT_TRUE(observer.get()) << "the last value stays readable";
    changes.push_back(co_await observer.changed());  // gone is permanent: no further wait
  };
  asio::co_spawn(context, watch(setter->subscribe()), asio::detached);
  asio::co_spawn(context, watch(setter->subscribe()), asio::detached);
  context.poll();
  setter.reset();
  context.poll();
  // Two observers each record two results. The second changed() has to complete without another
  // event, since nothing happens after the setter is gone.
  EXPECT_EQ(changes, std::vector<Change>(4, Change::WriterGone));
}

TEST(AsyncBroadcast, MovedOverSetterCountsAsWriterGone) {
  BroadcastSetter first(false);
  auto observer = first.subscribe();
  // Assignment replaces the state that first was writing to. The observer stays with the old
  // state, whose writer is now gone, and does not follow first to the new one.
  first = BroadcastSetter(true);
  EXPECT_TRUE(observer.writer_gone());
  EXPECT_TRUE(first.get());
}

TEST(AsyncBroadcast, SubscribedWakerIsWokenOnSetAndWriterGone) {
  int completions = 0;
  asio::io_context context;
  std::optional<BroadcastSetter> setter(std::in_place, false);
  auto observer = setter->subscribe();
  auto waker = Waker::create();
  // One subscription serves for both events below: the waker is woken by the set and again by the
  // writer's end, without being subscribed anew.
  observer.subscribe(waker);
  asio::co_spawn(context, count_wakes(waker, completions), asio::detached);
  context.poll();
  setter->set(true);
  context.poll();
  EXPECT_EQ(completions, 1);
  setter.reset();
  context.poll();
  EXPECT_EQ(completions, 2);
}

TEST(AsyncBroadcast, ObserverSeesTheLastValueOfACrossThreadWriter) {
  constexpr int kSets = 10'000;
  asio::io_context context(2);
  std::optional<BroadcastSetter> setter(std::in_place, false);
  Outcomes outcomes;
  bool final_value = false;
  auto watch = [&](BroadcastObserver observer) -> asio::awaitable<void> {
    // Sets may merge while the observer is busy, so the number of changes is not checked. The loop
    // ends only on WriterGone, and by then the last value must be visible.
    while (co_await observer.changed() != Change::WriterGone) {
    }
    final_value = observer.get();
  };
  // Subscribing happens before the writer thread starts; from then on only that thread uses the
  // setter, so the optional needs no lock.
  spawn(context.get_executor(), watch(setter->subscribe()), outcomes);
  std::thread writer([&] {
    // The last pass has i = 9999 and sets false. The true read at the end can therefore come only
    // from the set that follows the loop.
    for (int i = 0; i < kSets; ++i) setter->set(i % 2 == 0);
    setter->set(true);
    setter.reset();
  });
  run_threads(context, 2);
  writer.join();
  EXPECT_EQ(outcomes.finished, 1);
  EXPECT_TRUE(final_value);
}

// ---------------------------------------------------------------------------------------
// Wake-all notification

TEST(AsyncWakeAllNotify, GenerationCountsNotifications) {
  WakeAllNotify notify;
  EXPECT_EQ(notify.generation(), 0u);
  notify.notify_all();
  notify.notify_all();
  EXPECT_EQ(notify.generation(), 2u);
}

TEST(AsyncWakeAllNotify, WaitAfterAnOlderGenerationReturnsAtOnce) {
  asio::io_context context;
  WakeAllNotify notify;
  const auto seen = notify.generation();
  notify.notify_all();
  bool returned = false;
  auto body = [&]() -> asio::awaitable<void> {
    // seen is 0 and the generation is already 1, so the wait must complete without a further
    // notification.
    co_await notify.wait_after(seen);
    returned = true;
  };
  asio::co_spawn(context, body(), asio::detached);
  context.poll();
  EXPECT_TRUE(returned);
}

TEST(AsyncWakeAllNotify, NotifyWakesEveryWaiterAndSubscribedWaker) {
  constexpr int kWaiters = 4;
  asio::io_context context;
  WakeAllNotify notify;
  int returned = 0;
  int completions = 0;
  auto waker = Waker::create();
  notify.subscribe(waker);
  auto body = [&](std::uint64_t seen) -> asio::awaitable<void> {
    co_await notify.wait_after(seen);
    ++returned;
  };
  // The generation is read here, as the argument is evaluated, not when the coroutine first runs.
  // All four waiters thus wait for a generation after 0.
  for (int i = 0; i < kWaiters; ++i) asio::co_spawn(context, body(notify.generation()), asio::detached);
  asio::co_spawn(context, count_wakes(waker, completions), asio::detached);
  context.poll();
  EXPECT_EQ(returned, 0);
  notify.notify_all();
  context.poll();
  EXPECT_EQ(returned, kWaiters);
  EXPECT_EQ(completions, 1);
}

// State of one round, shared by the test and its waiter through a shared_ptr. Either may finish
// first: the test can still be inside notify_all() when the waiter returns, or the waiter still be
// returning when the test goes on to the next round.
struct NotifyRound {
  WakeAllNotify notify;
  std::atomic<bool> condition{false};
  std::promise<void> done;
};

asio::awaitable<void> wait_for_condition(std::shared_ptr<NotifyRound> round) {
  for (;;) {
    // Say the generation read is 0 and the check finds false. If the condition is then set and
    // notified, the generation becomes 1 and wait_after(0) returns at once. Reading it after the
    // check could yield 1, and the wait would be for a second notification that never comes.
    const auto seen = round->notify.generation();  // register before checking
    if (round->condition) break;
    co_await round->notify.wait_after(seen);
  }
  round->done.set_value();
}

TEST(AsyncWakeAllNotify, RegisterBeforeCheckNeverLosesANotification) {
  constexpr int kRounds = 2'000;
  asio::io_context context(2);
  // Keeps the workers running between rounds, when no coroutine is outstanding and run_for would
  // otherwise return.
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { context.run_for(kLimit); });
  int completed_rounds = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto round = std::make_shared<NotifyRound>();
    auto done = round->done.get_future();
    asio::co_spawn(context, wait_for_condition(round), asio::detached);
    // Has to come before notify_all(). In the reverse order, the waiter could read the new
    // generation, still find the condition false, and sleep with no notification left to wake it.
    round->condition = true;  // races with the waiter's check
    round->notify.notify_all();
    if (done.wait_for(kLimit) != std::future_status::ready) break;
    ++completed_rounds;
  }
  // Must precede the joins, since the guard would keep both workers in run_for until the limit.
  work.reset();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(completed_rounds, kRounds);
}

// ---------------------------------------------------------------------------------------
// Bounded queue

TEST(AsyncBoundedQueue, TrySendOutcomes) {
  struct Case {
    const char* name;
    std::size_t queued_before;
    bool consumer_alive;
    SendOutcome expected;
  };
  const Case cases[] = {
      {"empty", 0, true, SendOutcome::Accepted},
      {"one below capacity", 255, true, SendOutcome::Accepted},
      {"full: the 257th", 256, true, SendOutcome::Full},
      {"consumer gone", 0, false, SendOutcome::Closed},
      {"consumer gone while full", 256, false, SendOutcome::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [producer, consumer] = nq::async::make_bounded_queue<std::unique_ptr<int>>(256);
    for (std::size_t i = 0; i < c.queued_before; ++i) {
      auto item = std::make_unique<int>(static_cast<int>(i));
      ASSERT_EQ(producer.try_send(item), SendOutcome::Accepted);
    }
    // Moved into an optional so that the consumer can be destroyed at a chosen moment. The
    // moved-from binding no longer keeps the queue open.
    std::optional<QueueConsumer<std::unique_ptr<int>>> holder(std::move(consumer));
    if (!c.consumer_alive) holder.reset();
    auto item = std::make_unique<int>(-1);
    // try_send takes an lvalue so that a refused item stays with the caller, who can retry or drop
    // it. A missing consumer takes precedence over a full queue: the last case expects Closed, not
    // Full.
    EXPECT_EQ(producer.try_send(item), c.expected);
    EXPECT_EQ(item == nullptr, c.expected == SendOutcome::Accepted) << "moved from only when accepted";
  }
}

TEST(AsyncBoundedQueue, ReceivedItemFreesItsPlace) {
  auto [producer, consumer] = nq::async::make_bounded_queue<int>(2);
  int value = 1;
  EXPECT_EQ(producer.try_send(value), SendOutcome::Accepted);
  EXPECT_EQ(producer.try_send(value), SendOutcome::Accepted);
  EXPECT_EQ(producer.try_send(value), SendOutcome::Full);
  EXPECT_EQ(consumer.try_receive(), 1);
  EXPECT_EQ(producer.try_send(value), SendOutcome::Accepted);
}

TEST(AsyncBoundedQueue, ClosesWhenTheLastProducerGoesAndDrains) {
  struct Case {
    const char* name;
    bool release_explicitly;
  };
  for (const auto& c : {Case{"destroyed", false}, Case{"released", true}}) {
    SCOPED_TRACE(c.name);
    auto [first, consumer] = nq::async::make_bounded_queue<int>(8);
    std::optional<QueueProducer<int>> second(first);
    // Moving first leaves exactly two live producers, second and original. Had it been copied,
    // first would keep the queue open to the end of the loop body and ended() would never become
    // true.
    std::optional<QueueProducer<int>> original(std::move(first));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(second->try_send(i), SendOutcome::Accepted);
    second.reset();
    EXPECT_FALSE(consumer.ended()) << "a producer remains";
    if (c.release_explicitly) {
      original->release();
      int late = 9;
      // After release() this producer is closed although the consumer is still alive, and the
      // refused value is left untouched.
      EXPECT_EQ(original->try_send(late), SendOutcome::Closed);
      EXPECT_EQ(late, 9);
    } else {
      original.reset();
    }
    // The end needs both conditions, no producer left and an empty queue, so that items sent
    // before the last producer went are still delivered.
    EXPECT_FALSE(consumer.ended()) << "items are still queued";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(consumer.try_receive(), i);
    EXPECT_TRUE(consumer.ended());
    EXPECT_EQ(consumer.try_receive(), std::nullopt);
  }
}

TEST(AsyncBoundedQueue, ConsumerGoneDropsQueuedItems) {
  auto [producer, consumer] = nq::async::make_bounded_queue<std::shared_ptr<int>>(4);
  auto shared = std::make_shared<int>(5);
  auto copy = shared;
  ASSERT_EQ(producer.try_send(copy), SendOutcome::Accepted);
  // The two owners are shared and the queued item; copy was moved from on acceptance. The count
  // falls to 1 below only if the consumer's destruction also destroys what was queued.
  EXPECT_EQ(shared.use_count(), 2);
  { const auto gone = std::move(consumer); }
  EXPECT_EQ(shared.use_count(), 1);
  auto again = shared;
  EXPECT_EQ(producer.try_send(again), SendOutcome::Closed);
}

TEST(AsyncBoundedQueue, ReceiveWaitsForPushesAndForTheEnd) {
  asio::io_context context;
  auto [producer, consumer] = nq::async::make_bounded_queue<int>(4);
  std::optional<QueueProducer<int>> sender(std::move(producer));
  std::vector<int> received;
  bool ended = false;
  auto body = [&](QueueConsumer<int> queue) -> asio::awaitable<void> {
    while (auto item = co_await queue.receive()) received.push_back(*item);
    ended = true;
  };
  asio::co_spawn(context, body(std::move(consumer)), asio::detached);
  context.poll();
  int value = 7;
  ASSERT_EQ(sender->try_send(value), SendOutcome::Accepted);
  context.poll();
  EXPECT_EQ(received, std::vector<int>{7});
  EXPECT_FALSE(ended);
  sender.reset();
  context.poll();
  EXPECT_TRUE(ended);
}

TEST(AsyncBoundedQueue, ManyProducerThreadsKeepOrderPerProducer) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5'000;
  asio::io_context context;
  auto [producer, consumer] = nq::async::make_bounded_queue<std::pair<int, int>>(256);
  // next, in_order and total need no lock: only the consumer coroutine uses them, on a context run
  // by one thread, and they are read after that run has returned.
  std::array<int, kProducers> next{};
  bool in_order = true;
  int total = 0;
  Outcomes outcomes;
  auto body = [&](QueueConsumer<std::pair<int, int>> queue) -> asio::awaitable<void> {
    while (auto item = co_await queue.receive()) {
      auto [who, sequence] = *item;
      // next[who] is the sequence number due from that producer. A lost, repeated or swapped item
      // makes the comparison fail, while any interleaving between producers is allowed.
      if (sequence != next[who]++) in_order = false;
      ++total;
    }
  };
  spawn(context.get_executor(), body(std::move(consumer)), outcomes);
  std::vector<std::thread> threads;
  {
    // This scope ends the original producer once each thread has its own copy. If it lived on, the
    // queue would never end and the consumer would wait until the time limit.
    std::optional<QueueProducer<std::pair<int, int>>> shared(std::move(producer));
    for (int p = 0; p < kProducers; ++p) {
      // The copy is made on this thread while the closure is built, so it exists before shared
      // goes out of scope.
      threads.emplace_back([p, mine = *shared] () mutable {
        for (int i = 0; i < kItems; ++i) {
          std::pair<int, int> item{p, i};
          while (mine.try_send(item) == SendOutcome::Full) std::this_thread::yield();
        }
      });
    }
  }
  run_threads(context, 1);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outcomes.finished, 1);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(total, kProducers * kItems);
}

// ---------------------------------------------------------------------------------------
// Child tasks

asio::awaitable<int> answer(std::shared_ptr<Waker> go) {
  co_await go->wait();
  co_return 42;
}

asio::awaitable<int> fail_after(std::shared_ptr<Waker> go) {
  co_await go->wait();
  throw std::runtime_error("child failed");
}

TEST(AsyncChildTask, ResultAndExceptionReachTheWokenParent) {
  asio::io_context context(2);
  Outcomes outcomes;
  int result = 0;
  std::string error;
  auto parent = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto waker = Waker::create();
    auto go_good = Waker::create();
    auto go_bad = Waker::create();
    auto good = nq::async::spawn_child(executor, answer(go_good), waker);
    auto bad = nq::async::spawn_child(executor, fail_after(go_bad), waker);
    // Certain even with two threads: each child first waits for its own go waker, and neither has
    // been woken yet.
    EXPECT_FALSE(good.done());
    EXPECT_THROW(good.take(), std::logic_error);
    go_good->wake();
    go_bad->wake();
    while (!good.done() || !bad.done()) co_await waker->wait();
    EXPECT_FALSE(good.failed());
    EXPECT_TRUE(bad.failed());
    result = good.take();
    EXPECT_THROW(good.take(), std::logic_error) << "a result is taken once";
    try {
      // take() rethrows the child's exception here in the parent. The child's failure does not
      // reach outcomes, which sees only the parent end.
      bad.take();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  };
  spawn(context.get_executor(), parent(), outcomes);
  run_threads(context, 2);
  EXPECT_EQ(outcomes.finished, 1);
  EXPECT_EQ(outcomes.failed, 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(error, "child failed");
}

TEST(AsyncChildTask, VoidChildAndChildKeepsRunningWhenAParentBranchWins) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  Outcomes outcomes;
  bool child_ran = false;
  auto child = [&](std::shared_ptr<Waker> go) -> asio::awaitable<void> {
    co_await go->wait();
    child_ran = true;
  };
  auto parent = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto waker = Waker::create();
    auto go = Waker::create();
    auto task = nq::async::spawn_child(executor, child(go), waker);
    asio::steady_timer timer(executor, 0ms);
    // The timer wins and the wait on the waker is cancelled, but the child is a task of its own
    // and stays suspended on go. That is why done() is still false and the child can finish after
    // go->wake().
    const auto winner = co_await (waker->wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_FALSE(task.done());
    go->wake();
    while (!task.done()) co_await waker->wait();
    // For a void child this has no value to return; it would rethrow an exception, which
    // outcomes.failed would then show.
    task.take();
  };
  spawn(context.get_executor(), parent(), outcomes);
  context.run_for(kLimit);
  EXPECT_EQ(outcomes.finished, 1);
  EXPECT_EQ(outcomes.failed, 0);
  EXPECT_TRUE(child_ran);
}

// ---------------------------------------------------------------------------------------
// Branch selection

TEST(AsyncSelect, FirstReadyTakesTheLowestIndex) {
  struct Case {
    std::array<bool, 3> ready;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {{false, false, false}, std::nullopt}, {{true, true, true}, 0},
      {{false, true, true}, 1},              {{false, false, true}, 2},
      {{true, false, true}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(nq::async::first_ready(c.ready), c.expected);
}

TEST(AsyncSelect, FairChoiceOnlyPicksReadyBranchesAndStarvesNone) {
  constexpr int kTrials = 3'000;
  // The fixed seed makes the picks the same on every run, so the thresholds below cannot fail by
  // chance.
  std::mt19937 rng(12345);
  EXPECT_EQ(nq::async::first_ready_fair(std::array<bool, 3>{}, rng), std::nullopt);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(nq::async::first_ready_fair(std::array{false, true, false}, rng), 1u);

  std::array<int, 3> picks{};
  for (int i = 0; i < kTrials; ++i) ++picks[*nq::async::first_ready_fair(std::array{true, true, true}, rng)];
  // An even spread gives about 1000 of the 3000 picks to each branch; each must get more than 750.
  for (const int count : picks) EXPECT_GT(count, kTrials / 4);

  // With two ready branches, the one after a gap must not win from both gap positions.
  std::array<int, 3> two{};
  for (int i = 0; i < kTrials; ++i) ++two[*nq::async::first_ready_fair(std::array{true, false, true}, rng)];
  EXPECT_EQ(two[1], 0);
  EXPECT_GT(two[0], kTrials / 4);
  EXPECT_GT(two[2], kTrials / 4);
}

// ---------------------------------------------------------------------------------------
// Worker runtime

struct WorkerView {
  std::string name;
  std::thread::id id;
  bool is_worker = false;
};

struct Meeting {
  AsyncRuntime* runtime;
  int expected;
  // Atomic because the workers spin on it without taking the mutex, which protects only views.
  std::atomic<int> arrived{0};
  std::mutex mutex;
  std::vector<WorkerView> views;  // guarded by mutex
};

// Blocks its worker until every expected worker has arrived, so each takes one.
asio::awaitable<void> attend(std::shared_ptr<Meeting> meeting) {
  // A Linux thread name has at most 15 bytes plus the terminating null.
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  ++meeting->arrived;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Yields the thread instead of suspending the coroutine, as a suspended one would free its
  // worker for a second meeting task. The deadline keeps a missing worker from blocking the others
  // for good.
  while (meeting->arrived < meeting->expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::lock_guard lock(meeting->mutex);
  meeting->views.push_back({name.data(), std::this_thread::get_id(), meeting->runtime->running_in_this_thread()});
  co_return;
}

// Blocks until each loop has run one meeting task and returns what each saw. Call it from outside
// the runtime: a worker waiting here could not run the task queued on its own loop.
std::vector<WorkerView> meet_every_worker(AsyncRuntime& runtime, int workers) {
  auto meeting = std::make_shared<Meeting>();
  meeting->runtime = &runtime;
  meeting->expected = workers;
  std::vector<std::future<void>> done;
  // Each worker runs a loop of its own: one meeting task per loop.
  for (int i = 0; i < workers; ++i)
    done.push_back(asio::co_spawn(runtime.executor(static_cast<std::size_t>(i)), attend(meeting), asio::use_future));
  for (auto& f : done) f.wait();
  std::lock_guard lock(meeting->mutex);
  return meeting->views;
}

TEST(AsyncRuntime, RunsTwoNamedWorkers) {
  auto runtime = AsyncRuntime::start(2, "norvane-quic-a1b2c3");
  const auto views = meet_every_worker(*runtime, 2);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_NE(views[0].id, views[1].id);
  for (const auto& view : views) {
    EXPECT_EQ(view.name, "norvane-quic-a1");  // the first 15 bytes
    EXPECT_TRUE(view.is_worker);
  }
  EXPECT_FALSE(runtime->running_in_this_thread());
  EXPECT_TRUE(runtime->shutdown(5s));
  EXPECT_TRUE(runtime->shutdown(5s)) << "a second shutdown reports the first result";
}

TEST(AsyncRuntime, RefusesZeroWorkers) { EXPECT_THROW(AsyncRuntime::start(0, "none"), std::system_error); }

TEST(AsyncRuntime, ThrowingHandlersDoNotEndWorkers) {
  auto runtime = AsyncRuntime::start(2, "nq-faults");
  for (int i = 0; i < 20; ++i) asio::post(runtime->executor(), [] { throw std::runtime_error("handler fault"); });
  // Two views mean that both loops still run tasks after the twenty exceptions.
  EXPECT_EQ(meet_every_worker(*runtime, 2).size(), 2u);
}

TEST(AsyncRuntime, ShutdownIsBoundedWhenAWorkerIsBlocked) {
  auto runtime = AsyncRuntime::start(2, "nq-blocked");
  EXPECT_EQ(threads_named("nq-blocked"), 2);
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> frame_destroyed;
  auto release_future = release.get_future();
  asio::post(runtime->executor(), [&] {
    started.set_value();
    release_future.wait();
  });
  asio::co_spawn(runtime->executor(), wait_forever_holding(Waker::create(), signal_when_destroyed(frame_destroyed)), asio::detached);
  // Makes sure that the handler occupies its worker before shutdown begins; otherwise the shutdown
  // could finish before anything was blocked.
  started.get_future().wait();

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime->shutdown(200ms));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that shutdown used its full allowance before giving up, the upper one
  // that it did not wait for the blocked handler.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 3s);

  auto destroyed = frame_destroyed.get_future();
  runtime.reset();  // the blocked worker still holds the io_context
  // The frame must still exist, since its context cannot be destroyed while a worker is inside one
  // of its handlers.
  EXPECT_NE(destroyed.wait_for(0s), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(destroyed.wait_for(kLimit), std::future_status::ready) << "the late worker destroys the io_context";
  // Waiting for the threads themselves also ensures that no worker still uses this test's promises
  // when they go out of scope.
  EXPECT_TRUE(threads_ended("nq-blocked"));
}

TEST(AsyncRuntime, DestructionOnAWorkerDoesNotDeadlock) {
  auto runtime = AsyncRuntime::start(2, "nq-self-stop");
  std::promise<void> posted;
  std::promise<bool> destroyed_on_worker;
  // Destroys the runtime from inside one of its own handlers, where joining every worker would
  // mean a thread waiting for itself. The future is moved into the closure, while the promise for
  // the result stays outside and can be set after the runtime is gone.
  asio::post(runtime->executor(), [&, posted_future = posted.get_future()] {
    posted_future.wait();  // post() has fully returned before the io_context can go
    // Asked before reset(), which leaves runtime null.
    const bool on_worker = runtime->running_in_this_thread();
    runtime.reset();
    destroyed_on_worker.set_value(on_worker);
  });
  posted.set_value();
  auto result = destroyed_on_worker.get_future();
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(threads_ended("nq-self-stop"));
}

TEST(AsyncRuntime, DestructorStopsSuspendedTasks) {
  std::promise<void> frame_destroyed;
  auto destroyed = frame_destroyed.get_future();
  {
    auto runtime = AsyncRuntime::start(2, "nq-teardown");
    asio::co_spawn(runtime->executor(), wait_forever_holding(Waker::create(), signal_when_destroyed(frame_destroyed)), asio::detached);
    meet_every_worker(*runtime, 2);  // the task has started by now on either worker
  }
  // Unlike in the blocked case, the workers are free to stop here, so the destructor must have
  // destroyed the frame by the time it returned; hence the wait of zero.
  EXPECT_EQ(destroyed.wait_for(0s), std::future_status::ready);
}

}  // namespace
