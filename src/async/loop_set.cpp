#include "async/loop_set.hpp"

#include <asio/execution_context.hpp>

#include <limits>
#include <utility>

namespace nq::async {

namespace detail {
// The loops of one set and the seats each holds, per kind. Shared by the set's services and by
// every seat, which may outlive the services; the loops' addresses are used only while a seat is
// taken, which needs one of them alive.
struct LoopLoads {
  explicit LoopLoads(std::span<asio::io_context* const> set)
      : loops(set.begin(), set.end()), seats(set.size()), traffic(set.size()) {}

  // Each loop's byte count on a cache line of its own: the two workers add to theirs at every send.
  struct alignas(64) Traffic {
    std::atomic<std::size_t> bytes{0};
  };

  const std::vector<asio::io_context*> loops;
  std::vector<std::array<std::atomic<std::size_t>, 2>> seats;
  std::vector<Traffic> traffic;
};
}  // namespace detail

namespace {

class LoopSetService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // asio's service key

  explicit LoopSetService(asio::execution_context& context) : service(context) {}

  // Set once, by make_loop_set, before the loop runs.
  void join(std::shared_ptr<detail::LoopLoads> loads) noexcept { loads_ = std::move(loads); }
  const std::shared_ptr<detail::LoopLoads>& loads() const noexcept { return loads_; }

 private:
  void shutdown() override {}

  std::shared_ptr<detail::LoopLoads> loads_;
};

std::size_t slot(SeatKind kind) noexcept { return kind == SeatKind::Endpoint ? 0 : 1; }

}  // namespace

void make_loop_set(std::span<asio::io_context* const> loops) {
  auto loads = std::make_shared<detail::LoopLoads>(loops);
  for (asio::io_context* loop : loops) asio::make_service<LoopSetService>(*loop).join(loads);
}

LoopSeat LoopSeat::take(asio::io_context& context, SeatKind kind, const asio::io_context* prefer) {
  if (!asio::has_service<LoopSetService>(context)) return LoopSeat(context, nullptr, 0, kind);
  auto loads = asio::use_service<LoopSetService>(context).loads();
  // Two seats taken at once may both see the same counts and pick one loop: the balance is a
  // preference, not a guarantee, and needs no lock.
  std::size_t best = 0;
  std::size_t best_count = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < loads->loops.size(); ++i) {
    const std::size_t count = loads->seats[i][slot(kind)].load(std::memory_order_relaxed);
    if (count < best_count || (count == best_count && loads->loops[i] == prefer)) {
      best = i;
      best_count = count;
    }
  }
  loads->seats[best][slot(kind)].fetch_add(1, std::memory_order_relaxed);
  asio::io_context& chosen = *loads->loops[best];
  return LoopSeat(chosen, std::move(loads), best, kind);
}

void LoopSeat::count_traffic(std::size_t bytes) const noexcept {
  if (loads_) loads_->traffic[index_].bytes.fetch_add(bytes, std::memory_order_relaxed);
}

const std::atomic<std::size_t>* loop_traffic(asio::io_context& loop) {
  if (!asio::has_service<LoopSetService>(loop)) return nullptr;
  const auto& loads = asio::use_service<LoopSetService>(loop).loads();
  if (!loads) return nullptr;
  for (std::size_t i = 0; i < loads->loops.size(); ++i)
    if (loads->loops[i] == &loop) return &loads->traffic[i].bytes;
  return nullptr;
}

SetTraffic::SetTraffic(asio::io_context& any_loop_of_the_set) {
  if (asio::has_service<LoopSetService>(any_loop_of_the_set))
    loads_ = asio::use_service<LoopSetService>(any_loop_of_the_set).loads();
}

std::size_t SetTraffic::total() const noexcept {
  std::size_t sum = 0;
  if (loads_)
    for (const auto& loop : loads_->traffic) sum += loop.bytes.load(std::memory_order_relaxed);
  return sum;
}

asio::io_context* LoopSeat::neighbour() const noexcept {
  if (!loads_) return nullptr;
  for (std::size_t i = 0; i < loads_->loops.size(); ++i)
    if (i != index_) return loads_->loops[i];
  return nullptr;
}

LoopSeat::LoopSeat(asio::io_context& context, std::shared_ptr<detail::LoopLoads> loads, std::size_t index,
                   SeatKind kind) noexcept
    : context_(&context), loads_(std::move(loads)), index_(index), kind_(kind), single_(loads_ != nullptr) {}

LoopSeat::LoopSeat(LoopSeat&& other) noexcept
    : context_(other.context_),
      loads_(std::move(other.loads_)),
      index_(other.index_),
      kind_(other.kind_),
      single_(other.single_) {}

LoopSeat& LoopSeat::operator=(LoopSeat&& other) noexcept {
  if (this != &other) {
    give_back();
    context_ = other.context_;
    loads_ = std::move(other.loads_);
    index_ = other.index_;
    kind_ = other.kind_;
    single_ = other.single_;
  }
  return *this;
}

LoopSeat::~LoopSeat() { give_back(); }

void LoopSeat::give_back() noexcept {
  if (!loads_) return;
  loads_->seats[index_][slot(kind_)].fetch_sub(1, std::memory_order_relaxed);
  loads_.reset();
}

}  // namespace nq::async
