/*
 * Passes a boolean from one setter to its observers through a shared state guarded by a mutex.
 * Each set raises a version counter, then wakes the observers; an observer detects a change by
 * comparing that counter with the version it last saw. Several sets between two looks therefore
 * count as one change.
 */
#include "async/broadcast.hpp"

#include <utility>

namespace nq::async {

BroadcastSetter::BroadcastSetter(bool initial)
    : state_(std::make_shared<detail::BroadcastState>(initial)) {}

BroadcastSetter& BroadcastSetter::operator=(BroadcastSetter&& other) noexcept {
  if (this != &other) {
    // A plain move would drop the old state without telling its observers that their writer is
    // gone.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

BroadcastSetter::~BroadcastSetter() { release(); }

void BroadcastSetter::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->writer_gone = true;
  }
  state_->wakers.wake_all();
  state_.reset();
}

void BroadcastSetter::set(bool value) {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    // Raised even for an equal value: set(true) twice takes version 0 to 2.
    ++state_->version;
  }
  state_->wakers.wake_all();
}

bool BroadcastSetter::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

BroadcastObserver BroadcastSetter::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return BroadcastObserver(state_, state_->version);
}

bool BroadcastObserver::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool BroadcastObserver::writer_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer_gone;
}

bool BroadcastObserver::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer_gone || state_->version != seen_version_;
}

void BroadcastObserver::mark_seen() {
  std::lock_guard lock(state_->mutex);
  seen_version_ = state_->version;
}

void BroadcastObserver::subscribe(std::weak_ptr<Waker> waker) { state_->wakers.add(std::move(waker)); }

std::optional<BroadcastObserver::Change> BroadcastObserver::take_change() {
  std::lock_guard lock(state_->mutex);
  const bool gone = state_->writer_gone;
  if (!gone && state_->version == seen_version_) return std::nullopt;
  seen_version_ = state_->version;
  // writer_gone is never cleared, so later calls keep returning WriterGone.
  return gone ? Change::WriterGone : Change::Changed;
}

asio::awaitable<BroadcastObserver::Change> BroadcastObserver::changed() {
  const auto waker = Waker::create();
  subscribe(waker);  // before the check, so a set in between still wakes us
  for (;;) {
    if (const auto change = take_change()) co_return *change;
    // A set wakes after unlocking, so its wake can arrive when the change is already taken; hence
    // the loop checks again.
    co_await waker->wait();
  }
}

}  // namespace nq::async
