/*
 * Backs the engine's clock and alarms with the steady clock and asio timers, one timer per alarm,
 * with deadlines on the same nanosecond scale that now() returns.
 */
#include "transport/engine_clock.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>

namespace nq::transport {
namespace {

class SteadyAlarm final : public Alarm {
 public:
  SteadyAlarm(asio::any_io_executor executor, std::function<void()> action)
      : timer_(std::move(executor)), action_(std::make_shared<std::function<void()>>(std::move(action))) {}
  ~SteadyAlarm() override { cancel(); }

  void arm(Timestamp deadline) override {
    // Setting a new expiry cancels the wait still pending, whose handler then gets an error and
    // returns; that is how arming again replaces the deadline.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    // The action is held weakly: a wait that completes after the alarm is gone does nothing.
    timer_.async_wait([weak = std::weak_ptr(action_)](const std::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      // The locked pointer keeps the function alive through the call, even if the call destroys
      // this alarm.
      if (auto action = weak.lock()) (*action)();
    });
  }
  void cancel() noexcept override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::function<void()>> action_;
};

class SteadyClock final : public EngineClock {
 public:
  Timestamp now() const noexcept override { return now_timestamp(); }
  std::unique_ptr<Alarm> make_alarm(asio::any_io_executor executor, std::function<void()> action) const override {
    return std::make_unique<SteadyAlarm>(std::move(executor), std::move(action));
  }
};

}  // namespace

std::shared_ptr<const EngineClock> steady_engine_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace nq::transport
