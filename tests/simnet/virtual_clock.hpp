// A clock that moves only when the simulation moves it. Alarms armed on it are kept in deadline
// order; advancing the clock posts the action of each alarm that came due to its executor.
// Meant for one thread: the simulation's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "transport/engine_clock.hpp"

namespace nq::simnet {

using transport::Timestamp;

class VirtualClock final : public transport::EngineClock {
 public:
  // Time starts well away from zero, which ngtcp2 would take for "unset".
  static constexpr Timestamp kStart = 1'000'000'000;

  VirtualClock();
  ~VirtualClock() override;

  Timestamp now() const noexcept override;
  std::unique_ptr<transport::Alarm> make_alarm(asio::any_io_executor executor,
                                               std::function<void()> action) const override;

  std::optional<Timestamp> next_deadline() const;
  // Never backwards. Every alarm due by `to` is disarmed and its action posted.
  void advance_to(Timestamp to);

  struct Schedule;

 private:
  std::shared_ptr<Schedule> schedule_;
};

}  // namespace nq::simnet
