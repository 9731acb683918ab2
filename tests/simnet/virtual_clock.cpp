/*
 * Keeps simulated time and a deadline-ordered table of armed alarms in one shared Schedule. The
 * clock owns it and alarms refer to it weakly, while the table holds plain pointers back to the
 * alarms. Advancing sets the time first, then takes due entries off the front and posts their
 * actions, so no action runs inside the advance.
 */
#include "simnet/virtual_clock.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <vector>

namespace nq::simnet {

class VirtualAlarm;

// Shared by the clock and its alarms, so that an alarm outliving the clock finds it gone.
struct VirtualClock::Schedule {
  Timestamp now = kStart;
  std::uint64_t next_order = 0;
  // (deadline, arming order) keeps alarms of one deadline in the order they were armed.
  std::map<std::pair<Timestamp, std::uint64_t>, VirtualAlarm*> armed;
};

class VirtualAlarm final : public transport::Alarm {
 public:
  VirtualAlarm(std::weak_ptr<VirtualClock::Schedule> schedule, asio::any_io_executor executor,
               std::function<void()> action)
      : schedule_(std::move(schedule)),
        executor_(std::move(executor)),
        action_(std::make_shared<std::function<void()>>(std::move(action))) {}
  // The table holds a raw pointer to this alarm, so the entry must go before the alarm does.
  ~VirtualAlarm() override { cancel(); }

  void arm(Timestamp deadline) override {
    auto schedule = schedule_.lock();
    if (!schedule) return;
    disarm(*schedule);
    // The counter makes each key unique: two alarms armed for 100 get (100, 0) and (100, 1).
    // Re-arming takes a new number and so queues behind them.
    key_ = {deadline, schedule->next_order++};
    schedule->armed.emplace(*key_, this);
  }

  void cancel() noexcept override {
    if (auto schedule = schedule_.lock()) disarm(*schedule);
  }

  // Called by the clock once the deadline came: the entry is already gone.
  void fire() {
    key_.reset();
    // The weak pointer drops the action if the alarm is destroyed before the handler runs; the
    // lock keeps the function alive during the call.
    asio::post(executor_, [weak = std::weak_ptr(action_)] {
      if (auto action = weak.lock()) (*action)();
    });
  }

 private:
  void disarm(VirtualClock::Schedule& schedule) noexcept {
    if (!key_) return;
    schedule.armed.erase(*key_);
    key_.reset();
  }

  std::weak_ptr<VirtualClock::Schedule> schedule_;
  asio::any_io_executor executor_;
  std::shared_ptr<std::function<void()>> action_;
  // Set exactly while the table holds this alarm's entry.
  std::optional<std::pair<Timestamp, std::uint64_t>> key_;
};

VirtualClock::VirtualClock() : schedule_(std::make_shared<Schedule>()) {}
VirtualClock::~VirtualClock() = default;

Timestamp VirtualClock::now() const noexcept { return schedule_->now; }

std::unique_ptr<transport::Alarm> VirtualClock::make_alarm(asio::any_io_executor executor,
                                                           std::function<void()> action) const {
  return std::make_unique<VirtualAlarm>(schedule_, std::move(executor), std::move(action));
}

std::optional<Timestamp> VirtualClock::next_deadline() const {
  if (schedule_->armed.empty()) return std::nullopt;
  return schedule_->armed.begin()->first.first;
}

void VirtualClock::advance_to(Timestamp to) {
  schedule_->now = std::max(schedule_->now, to);
  // An alarm armed for a time already past waits here for the next advance, even one to the
  // current time.
  while (!schedule_->armed.empty() && schedule_->armed.begin()->first.first <= schedule_->now) {
    VirtualAlarm* alarm = schedule_->armed.begin()->second;
    schedule_->armed.erase(schedule_->armed.begin());
    alarm->fire();
  }
}

}  // namespace nq::simnet
