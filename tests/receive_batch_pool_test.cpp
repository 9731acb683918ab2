// The receive batch pool: a lent batch is not read into again until its loans end, the pool never
// grows past its bound, and the batch left to read into is never lent.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "config/limits.hpp"
#include "transport/receive_batch_pool.hpp"

namespace nq::transport {
namespace {

// A pool with the batches it has made counted: every batch is made by next(), which returns it.
class CountedPool {
 public:
  explicit CountedPool(std::size_t max_batches) : pool_(max_batches) {}
  ReceiveBatch& next() {
    ReceiveBatch& batch = pool_.next();
    made_.insert(&batch);
    return batch;
  }
  BatchLoan lend() { return pool_.lend(); }
  std::size_t batches() const { return made_.size(); }

 private:
  ReceiveBatchPool pool_;
  std::set<const ReceiveBatch*> made_;
};

TEST(ReceiveBatchPool, ReadsIntoTheSameBatchWhileNothingHoldsIt) {
  CountedPool pool(4);
  ReceiveBatch* first = &pool.next();
  EXPECT_EQ(&pool.next(), first);
  { BatchLoan loan = pool.lend(); }
  EXPECT_EQ(&pool.next(), first) << "a loan that ended leaves the batch free";
  EXPECT_EQ(pool.batches(), 1u);
}

TEST(ReceiveBatchPool, ALentBatchIsReadIntoAgainOnlyOnceEveryLoanOfItEnded) {
  CountedPool pool(4);
  ReceiveBatch* a = &pool.next();
  BatchLoan first = pool.lend();
  BatchLoan second = pool.lend();  // two connections' datagrams in one batch
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ReceiveBatch* b = &pool.next();
  EXPECT_NE(b, a);
  first = BatchLoan();
  EXPECT_EQ(&pool.next(), b);
  BatchLoan on_b = pool.lend();
  ASSERT_TRUE(on_b);
  EXPECT_NE(&pool.next(), a) << "still held by one loan";
  EXPECT_EQ(pool.batches(), 3u);
  second = BatchLoan();
  BatchLoan on_c = pool.lend();
  EXPECT_EQ(&pool.next(), a) << "free again, and taken before growing";
  EXPECT_EQ(pool.batches(), 3u);
}

TEST(ReceiveBatchPool, NeverGrowsPastItsBoundAndKeepsOneBatchToReadInto) {
  CountedPool pool(limits::endpoint_receive_batches);
  std::vector<BatchLoan> loans;
  std::vector<ReceiveBatch*> lent;
  for (std::size_t i = 0; i < 2 * limits::endpoint_receive_batches; ++i) {
    ReceiveBatch* batch = &pool.next();
    for (ReceiveBatch* held : lent) ASSERT_NE(batch, held) << "read into a batch still lent";
    BatchLoan loan = pool.lend();
    if (!loan) break;
    lent.push_back(batch);
    loans.push_back(std::move(loan));
  }
  EXPECT_EQ(loans.size(), limits::endpoint_receive_batches - 1);
  EXPECT_EQ(pool.batches(), limits::endpoint_receive_batches);
  ReceiveBatch* last = &pool.next();
  EXPECT_FALSE(pool.lend()) << "the last free batch is not lent: its datagrams are copied";
  EXPECT_EQ(&pool.next(), last);
  loans.erase(loans.begin());
  EXPECT_TRUE(pool.lend()) << "a batch is free again";
  EXPECT_EQ(pool.batches(), limits::endpoint_receive_batches);
}

TEST(ReceiveBatchPool, ALoanOutlivesItsPool) {
  BatchLoan loan;
  {
    ReceiveBatchPool pool(2);
    pool.next();
    loan = pool.lend();
  }
  ASSERT_TRUE(loan);
  BatchLoan moved = std::move(loan);
  EXPECT_FALSE(loan);
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace nq::transport
