// The library's events for a loop that also waits on sockets: one thread blocks in
// norvane_quic_next_event and hands each event over through a small ring, and a descriptor turns
// readable when events wait. The thread takes an event only when the ring has room, so a loop
// that stops taking events also stops the library's queue from draining: back-pressure reaches
// the network without the loop ever blocking.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime.hpp"
#include "unique_fd.hpp"

namespace nqtool {

class EventFeed {
 public:
  // Starts the thread. Stop signals should be blocked in the calling thread, so that the new
  // thread inherits that and the loop's thread keeps receiving them.
  explicit EventFeed(Runtime& runtime);
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;
  ~EventFeed();  // stops the thread (within one polling interval) and joins it

  // Readable when events may wait (or the thread failed); take() clears it once none is left.
  int fd() const { return wake_.get(); }

  // Moves the oldest waiting event into `event` (its buffer goes back into the ring, so nothing
  // is allocated). False when none waits. Rethrows a failure of the polling thread.
  bool take(Event& event);

 private:
  static constexpr std::size_t kSlots = 64;

  void run();
  void signal();

  Runtime& runtime_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::array<Event, kSlots> slots_;
  std::size_t head_ = 0;   // guarded by mutex_
  std::size_t count_ = 0;  // guarded by mutex_; slots [head_, head_ + count_) belong to the taker
  bool stopping_ = false;  // guarded by mutex_
  std::exception_ptr failure_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace nqtool
