#include "event_feed.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli_error.hpp"

namespace nqtool {
namespace {

// How long the thread waits in the library at a time: the bound on how long stopping takes.
constexpr auto kPollInterval = std::chrono::milliseconds(200);

}  // namespace

EventFeed::EventFeed(Runtime& runtime)
    : runtime_(runtime), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake_) throw CliError(kExitFailed, std::string("cannot create an eventfd: ") + std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

EventFeed::~EventFeed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  thread_.join();
}

bool EventFeed::take(Event& event) {
  {
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (count_ == 0) {
      // Clear the signal, then look again: an event published in between is either seen now or
      // signalled anew, so the loop never sleeps on a waiting event.
      lock.unlock();
      std::uint64_t ignored = 0;
      while (::read(wake_.get(), &ignored, sizeof ignored) < 0 && errno == EINTR) {
      }
      lock.lock();
      if (failure_) std::rethrow_exception(failure_);
      if (count_ == 0) return false;
    }
    std::swap(event, slots_[head_]);
    head_ = (head_ + 1) % kSlots;
    --count_;
  }
  room_.notify_one();
  return true;
}

void EventFeed::signal() {
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventFeed::run() {
  try {
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stopping_ || count_ < kSlots; });
        if (stopping_) return;
        slot = (head_ + count_) % kSlots;
      }
      // The slot is outside the taker's range until it is published below.
      if (!runtime_.next_event(kPollInterval, slots_[slot])) continue;
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      signal();
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    signal();
  }
}

}  // namespace nqtool
