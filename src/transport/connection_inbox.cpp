#include "transport/connection_inbox.hpp"

namespace nq::transport {

ConnectionInbox::Offer ConnectionInbox::offer(std::span<const Arrival> arrivals, std::size_t size,
                                              std::optional<asio::any_io_executor> drainer,
                                              ReceiveBatchPool* lender) {
  std::lock_guard lock(mutex_);
  if (!draining_ && !drainer) return Offer::Process;
  if (queued_bytes_ + size > capacity_) return draining_ ? Offer::Dropped : Offer::Process;
  queued_bytes_ += size;
  BatchLoan loan = lender ? lender->lend() : BatchLoan();
  if (loan) {
    loans_.push_back(std::move(loan));
    for (const Arrival& arrival : arrivals)
      entries_.push_back(Entry{arrival.data.data(), 0, arrival.data.size(), *arrival.source});
  } else {
    for (const Arrival& arrival : arrivals) {
      entries_.push_back(Entry{nullptr, bytes_.size(), arrival.data.size(), *arrival.source});
      bytes_.insert(bytes_.end(), arrival.data.begin(), arrival.data.end());
    }
  }
  if (draining_) return Offer::Queued;
  draining_ = true;
  drain_executor_ = std::move(*drainer);
  return Offer::Drain;
}

bool ConnectionInbox::begin_turn(std::vector<Arrival>& arrivals, asio::any_io_executor& drainer,
                                 std::size_t max_bytes) {
  arrivals.clear();
  if (drain_next_ == drain_entries_.size()) {
    drain_bytes_.clear();
    drain_entries_.clear();
    drain_loans_.clear();  // the last turn's datagrams are done with: their batches may be read into again
    drain_next_ = 0;
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
      // Caught up. The buffers stay for the next batch: a steady flow catches up again and again,
      // and freeing them each time would have the receiving thread fault fresh pages in for every
      // batch. They go once the connection is quiet (release_if_quiet).
      draining_ = false;
      return false;
    }
    drain_bytes_.swap(bytes_);
    drain_entries_.swap(entries_);
    drain_loans_.swap(loans_);
    queued_bytes_ = 0;
    drain_to_ = drain_executor_;
  }
  drainer = drain_to_;
  std::size_t bytes = 0;
  do {
    const Entry& entry = drain_entries_[drain_next_++];
    const std::uint8_t* data = entry.lent ? entry.lent : drain_bytes_.data() + entry.offset;
    arrivals.push_back(Arrival{std::span(data, entry.length), &entry.source});
    bytes += entry.length;
  } while (drain_next_ < drain_entries_.size() && bytes < max_bytes &&
           drain_entries_[drain_next_].length <= max_bytes - bytes);
  return true;
}

void ConnectionInbox::release_if_quiet(std::size_t kept) {
  std::lock_guard lock(mutex_);
  if (draining_) return;  // the drainer owns its side until it has caught up
  if (bytes_.capacity() > kept) bytes_ = {};
  if (drain_bytes_.capacity() > kept) drain_bytes_ = {};
}

}  // namespace nq::transport
