// Where endpoints and connections read the time and set their alarms. The engine takes its clock
// from whoever opens the endpoint: the steady clock with the loop's timers in the library, or
// a clock that only moves when told to, so that an engine joined to an in-memory network runs
// its timers deterministically.
#pragma once

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "transport/ngtcp2_session.hpp"

namespace nq::transport {

// One timer of one owner. Arming again replaces the deadline, and cancelling drops it; a deadline
// that had already come due may still fire once, so the action must bear an early call. The
// action runs on the executor the alarm was made for, never inside arm(), and never once the
// alarm is gone.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual void arm(Timestamp deadline) = 0;
  virtual void cancel() noexcept = 0;
};

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual Timestamp now() const noexcept = 0;
  virtual std::unique_ptr<Alarm> make_alarm(asio::any_io_executor executor, std::function<void()> action) const = 0;
};

// The steady clock (now_timestamp()) with asio timers; shared, it holds no state.
std::shared_ptr<const EngineClock> steady_engine_clock();

}  // namespace nq::transport
