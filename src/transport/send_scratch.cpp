#include "transport/send_scratch.hpp"

namespace nq::transport {

std::unique_ptr<SendScratch> SendScratchPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto scratch = std::move(idle_.back());
      idle_.pop_back();
      return scratch;
    }
  }
  return std::make_unique<SendScratch>();
}

void SendScratchPool::give(std::unique_ptr<SendScratch> scratch) noexcept {
  if (!scratch) return;
  std::lock_guard lock(mutex_);
  // idle_ keeps room for kMaxIdle from the start, so this push cannot throw.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(scratch));
}

}  // namespace nq::transport
