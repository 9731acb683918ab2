// The stream table's bookkeeping: peer streams opened in order and announced, the user's hold on
// them within the limits we gave the peer, the credit owed back, and when a stream's state goes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "transport/stream_table.hpp"

namespace nq::transport {
namespace {

// Client-side IDs of the server's streams: bidirectional 1, 5, 9, ...; unidirectional 3, 7, ...
constexpr bool kServer = false;

// Taking a stream also counts it against the user's limit for that kind, so this stops at the
// first empty answer. That means either no stream is waiting or the limit is reached. A second
// call returns only what became available since.
std::vector<std::int64_t> take_all(StreamTable& table, bool bidi) {
  std::vector<std::int64_t> out;
  while (auto id = table.take_incoming(bidi)) out.push_back(*id);
  return out;
}

// In the client's numbering a kind's IDs are 4 apart, so opening 9 in a fresh table creates 1, 5
// and 9, and opening 7 creates 3 and 7.
TEST(StreamTable, APeerStreamOpensEveryLowerOneOfItsKindInOrder) {
  StreamTable table(kServer, 10, 10);
  ASSERT_NE(table.open_remote(9, true), nullptr);
  EXPECT_NE(table.find(1), nullptr);
  EXPECT_NE(table.find(5), nullptr);
  EXPECT_EQ(table.find(3), nullptr) << "the other kind is untouched";
  EXPECT_EQ(table.open_remote(5, true), table.find(5)) << "a known stream is found, not reopened";
  ASSERT_NE(table.open_remote(7, false), nullptr);
  EXPECT_EQ(take_all(table, true), (std::vector<std::int64_t>{1, 5, 9}));
  EXPECT_EQ(take_all(table, false), (std::vector<std::int64_t>{3, 7}));
}

TEST(StreamTable, AReleasedPeerStreamIsNeverOpenedAgain) {
  StreamTable table(kServer, 10, 10);
  table.open_remote(1, true);
  ASSERT_EQ(table.take_incoming(true), 1);
  // The reference points into the table's own state for the stream, so it must not be used after
  // release_due, which removes that state.
  StreamState& stream = *table.find(1);
  stream.closed = true;  // ngtcp2 is done with it
  table.slot_returned(stream);
  table.release_due(false);
  ASSERT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.open_remote(1, true), nullptr) << "a late frame for it finds nothing";
}

// The bidirectional limit is 2 here. Opening 9 creates three streams: 1 and 5 fill the limit, and
// 9 stays queued until slot_returned for stream 1 makes room.
TEST(StreamTable, TheUserHoldsNoMorePeerStreamsThanTheLimitAndARelease) {
  StreamTable table(kServer, 2, 1);
  table.open_remote(9, true);
  EXPECT_EQ(take_all(table, true), (std::vector<std::int64_t>{1, 5})) << "the third waits";
  EXPECT_FALSE(table.peer_room(true));
  EXPECT_TRUE(table.slot_returned(*table.find(1))) << "room made for the waiting one";
  EXPECT_FALSE(table.slot_returned(*table.find(1))) << "a slot is given back once";
  EXPECT_EQ(take_all(table, true), (std::vector<std::int64_t>{9}));
}

// Credit needs two things, the peer stream's end read by the user and its slot handed back, in
// whichever order they come. slot_returned checks for credit itself, so the second take_credit
// sees 1 without another maybe_return_credit.
TEST(StreamTable, CreditGoesBackOnceThePeerStreamEndedAndItsSlotIsFree) {
  StreamTable table(kServer, 4, 4);
  table.open_remote(3, false);
  ASSERT_EQ(table.take_incoming(false), 3);
  StreamState& stream = *table.find(3);
  stream.fin_received = true;
  stream.fin_read = true;  // ended, but the user still holds its slot
  table.maybe_return_credit(stream);
  EXPECT_EQ(table.take_credit().uni_streams, 0u);
  table.slot_returned(stream);
  const auto credit = table.take_credit();
  EXPECT_EQ(credit.uni_streams, 1u);
  EXPECT_EQ(credit.bidi_streams, 0u);
  table.maybe_return_credit(stream);
  EXPECT_EQ(table.take_credit().uni_streams, 0u) << "counted once";

  StreamState& local = table.add(0, true, true);
  local.closed = true;
  table.maybe_return_credit(local);
  EXPECT_EQ(table.take_credit().bidi_streams, 0u) << "our own streams are the peer's to credit";
}

// Discarded stream data and bytes reported through note_unread add up in one counter, 1000 + 24 =
// 1024. take_credit hands the sum out and resets it, so the same bytes cannot be credited twice.
TEST(StreamTable, UnreadBytesBecomeConnectionCredit) {
  StreamTable table(kServer, 4, 4);
  StreamState& stream = *table.open_remote(1, true);
  const std::vector<std::uint8_t> data(1000, 7);
  stream.received.append(data, table.blocks());
  table.discard_received(stream);
  table.note_unread(24);
  EXPECT_EQ(table.take_credit().connection_bytes, 1024u);
  EXPECT_EQ(table.take_credit().connection_bytes, 0u);
}

TEST(StreamTable, AStreamEndedBeforeItWasReportedOpenLeavesNoTrace) {
  StreamTable table(kServer, 4, 4);
  table.open_remote(5, true);
  // Dropping must also take the ID out of the queue of streams to announce. Otherwise
  // take_incoming would report stream 1, whose state is gone.
  table.drop_unannounced(*table.find(1));
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(take_all(table, true), (std::vector<std::int64_t>{5}));
}

TEST(StreamTable, AStreamsStateGoesOnlyOnceNobodyHoldsItAndItIsOver) {
  struct Case {
    bool send_handle, awaiting, ended, connection_over, released;
  };
  // The first four rows free the state only when no send handle is held, no accept is awaited and
  // the stream has ended. The fifth shows that the end of the connection stands in for the
  // stream's own end.
  for (const Case c : {Case{false, false, true, false, true}, Case{true, false, true, false, false},
                       Case{false, true, true, false, false}, Case{false, false, false, false, false},
                       Case{false, false, false, true, true}}) {
    StreamTable table(kServer, 4, 4);
    StreamState& stream = table.add(0, true, true);
    stream.send_handle = c.send_handle;
    stream.awaiting_accept = c.awaiting;
    stream.closed = c.ended;
    // release_later only puts the stream up for release. The conditions are judged when
    // release_due runs, so the flags must be set before that call.
    table.release_later(0);
    table.release_due(c.connection_over);
    EXPECT_EQ(table.find(0) == nullptr, c.released)
        << "handle " << c.send_handle << " awaiting " << c.awaiting << " ended " << c.ended << " over "
        << c.connection_over;
  }
}

TEST(StreamTable, AStreamIsQueuedToSendOnceAndBlockedOnesComeBack) {
  StreamTable table(kServer, 4, 4);
  StreamState& a = table.add(0, true, true);
  StreamState& b = table.add(4, true, true);
  table.queue_send(a);
  table.queue_send(a);
  table.queue_send(b);
  EXPECT_EQ(std::vector<std::int64_t>(table.send_queue().begin(), table.send_queue().end()),
            (std::vector<std::int64_t>{0, 4}));
  table.send_queue().pop_front();
  // Stream 0 has left the queue and waits in the blocked list, while 4 is still queued.
  // retry_blocked appends behind what is there, which gives 4, 0.
  table.blocked().push_back(0);
  table.retry_blocked();
  EXPECT_EQ(std::vector<std::int64_t>(table.send_queue().begin(), table.send_queue().end()),
            (std::vector<std::int64_t>{4, 0}));
  EXPECT_TRUE(table.blocked().empty());
  table.stop_sending();
  EXPECT_TRUE(table.send_queue().empty());
}

}  // namespace
}  // namespace nq::transport
