// The connection inbox: who processes a batch, order across turns, the byte bound, and the
// buffers it lets go.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "transport/connection_inbox.hpp"

namespace nq::transport {
namespace {

using Offer = ConnectionInbox::Offer;

class Batch {
 public:
  explicit Batch(std::vector<std::string> datagrams) : datagrams_(std::move(datagrams)) {
    source_ = SocketAddress::from_endpoint({asio::ip::make_address("192.0.2.1"), 443});
    for (const auto& d : datagrams_)
      arrivals_.push_back(Arrival{std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()), &source_});
  }
  std::span<const Arrival> arrivals() const { return arrivals_; }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& d : datagrams_) n += d.size();
    return n;
  }

 private:
  std::vector<std::string> datagrams_;
  SocketAddress source_;
  std::vector<Arrival> arrivals_;
};

ConnectionInbox::Offer offer(ConnectionInbox& inbox, const Batch& batch,
                             std::optional<asio::any_io_executor> drainer) {
  return inbox.offer(batch.arrivals(), batch.bytes(), std::move(drainer));
}

std::vector<std::string> texts(const std::vector<Arrival>& arrivals) {
  std::vector<std::string> out;
  for (const Arrival& a : arrivals) out.emplace_back(a.data.begin(), a.data.end());
  return out;
}

class Inbox : public ::testing::Test {
 protected:
  asio::io_context context_;
  asio::any_io_executor drainer_ = context_.get_executor();
};

TEST_F(Inbox, WithoutADrainerOrADrainTheCallerProcesses) {
  ConnectionInbox inbox(1024);
  EXPECT_EQ(offer(inbox, Batch({"a"}), std::nullopt), Offer::Process);
  std::vector<Arrival> arrivals;
  asio::any_io_executor where;
  EXPECT_FALSE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
}

TEST_F(Inbox, BatchesComeOutInOrderAndLateOnesWaitForTheNextTurn) {
  ConnectionInbox inbox(1024);
  EXPECT_EQ(offer(inbox, Batch({"1", "2"}), drainer_), Offer::Drain);
  // While a drain is under way, even a batch the caller would process itself goes behind it.
  EXPECT_EQ(offer(inbox, Batch({"3"}), std::nullopt), Offer::Queued);
  std::vector<Arrival> arrivals;
  asio::any_io_executor where;
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  EXPECT_EQ(where, drainer_);
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(offer(inbox, Batch({"4"}), std::nullopt), Offer::Queued);
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"1", "2", "3"})) << "a turn's view stays put";
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"4"}));
  EXPECT_FALSE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  // Caught up: the next batch starts a drain again, or is processed by the caller.
  EXPECT_EQ(offer(inbox, Batch({"5"}), std::nullopt), Offer::Process);
}

TEST_F(Inbox, TurnsTakeSlicesOfAtMostTheirBytesButAlwaysOneDatagram) {
  ConnectionInbox inbox(1024);
  ASSERT_EQ(offer(inbox, Batch({"aa", "bb", "cc", "dddddd", "e"}), drainer_), Offer::Drain);
  std::vector<Arrival> arrivals;
  asio::any_io_executor where;
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 4));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"aa", "bb"}));
  // A batch that comes between slices waits until the ones queued before it are through.
  EXPECT_EQ(offer(inbox, Batch({"f"}), std::nullopt), Offer::Queued);
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 4));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"cc"}));
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 4));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"dddddd"})) << "longer than a turn, yet taken";
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 4));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"e"}));
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 4));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"f"}));
  EXPECT_EQ(where, drainer_);
  EXPECT_FALSE(inbox.begin_turn(arrivals, where, 4));
  EXPECT_TRUE(arrivals.empty());
}

TEST_F(Inbox, TheBoundDropsWhileDrainingAndHandsBackOtherwise) {
  ConnectionInbox inbox(8);
  // Too big for the inbox and nothing queued: processing it at once keeps the order.
  EXPECT_EQ(offer(inbox, Batch({"123456789"}), drainer_), Offer::Process);
  EXPECT_EQ(offer(inbox, Batch({"12345678"}), drainer_), Offer::Drain);
  EXPECT_EQ(offer(inbox, Batch({"x"}), std::nullopt), Offer::Dropped);
  EXPECT_EQ(offer(inbox, Batch({"x"}), drainer_), Offer::Dropped);
  std::vector<Arrival> arrivals;
  asio::any_io_executor where;
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  // The drainer's side does not count against the bound: the other side is empty again.
  EXPECT_EQ(offer(inbox, Batch({"abcdefgh"}), std::nullopt), Offer::Queued);
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"abcdefgh"}));
}

TEST_F(Inbox, QuietBuffersGoButNotUnderADrain) {
  ConnectionInbox inbox(1 << 20);
  const std::string big(300 * 1024, 'b');
  ASSERT_EQ(offer(inbox, Batch({big}), drainer_), Offer::Drain);
  std::vector<Arrival> arrivals;
  asio::any_io_executor where;
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  inbox.release_if_quiet(1024);  // a drain is under way: the view must stay valid
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{big}));
  EXPECT_FALSE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  inbox.release_if_quiet(1024);
  // Released buffers are merely empty: the inbox takes batches as before.
  ASSERT_EQ(offer(inbox, Batch({"again"}), drainer_), Offer::Drain);
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, ConnectionInbox::kWholeTurn));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"again"}));
}

// Datagrams of a lent receive batch are held where they lie; the batch is read into again only once
// the drainer is past them. Without a loan (the pool's last free batch) they are copied.
TEST_F(Inbox, LentBatchesAreHeldInPlaceUntilTheirTurnIsOver) {
  ConnectionInbox inbox(1 << 20);
  ReceiveBatchPool pool(2);
  const auto source = SocketAddress::from_endpoint({asio::ip::make_address("192.0.2.1"), 443});
  auto fill = [&](ReceiveBatch& batch, const std::vector<std::string>& datagrams) {
    batch.clear();
    for (const auto& d : datagrams)
      batch.add(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()), source);
    std::vector<Arrival> arrivals;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      arrivals.push_back(Arrival{batch.message(i).data, batch.message(i).source});
      bytes += arrivals.back().data.size();
    }
    return std::pair(arrivals, bytes);
  };
  ReceiveBatch& a = pool.next();
  const auto [first, first_bytes] = fill(a, {"a1", "a2"});
  ASSERT_EQ(inbox.offer(first, first_bytes, drainer_, &pool), Offer::Drain);
  ReceiveBatch& b = pool.next();
  ASSERT_NE(&b, &a) << "the lent batch is not read into";
  const auto [second, second_bytes] = fill(b, {"b1"});
  // The pool's last free batch: copied, so that the receive loop still has one to read into.
  ASSERT_EQ(inbox.offer(second, second_bytes, std::nullopt, &pool), Offer::Queued);
  std::vector<Arrival> arrivals;
  asio::any_io_executor where;
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 2));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(arrivals[0].data.data(), first[0].data.data()) << "held in place";
  EXPECT_EQ(&pool.next(), &b);
  fill(b, {"overwritten"});
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 2));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"a2"}));
  ASSERT_TRUE(inbox.begin_turn(arrivals, where, 2));
  EXPECT_EQ(texts(arrivals), (std::vector<std::string>{"b1"})) << "the copy, not the batch read into since";
  EXPECT_FALSE(inbox.begin_turn(arrivals, where, 2));
  // The drain is over: every loan has ended, so the loop reads into either batch again.
  const BatchLoan loan = pool.lend();
  EXPECT_TRUE(loan);
  EXPECT_EQ(&pool.next(), &a) << "the batch freed by the drain is read into again";
}

}  // namespace
}  // namespace nq::transport
