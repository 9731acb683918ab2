/*
 * Follows a peer's stream from announced, through held by the user, to erased, and counts the
 * credit owed to the peer along the way. open_remote() creates the states and queues their ids,
 * take_incoming() charges one against the limit, slot_returned() takes that charge off, and
 * release_due() erases what is over. The release list holds ids rather than pointers, so an entry
 * may outlive its stream and is looked up again first.
 */
#include "transport/stream_table.hpp"

#include <algorithm>

namespace nq::transport {
namespace {

std::size_t kind(bool bidi) noexcept { return bidi ? 1 : 0; }

}  // namespace

// Slot 0 is unidirectional, as in kind(): a server expects its peer's ids from 2 and 0, a client
// from 3 and 1.
StreamTable::StreamTable(bool server, std::uint64_t bidi_limit, std::uint64_t uni_limit) noexcept
    : next_remote_{server ? 2 : 3, server ? 0 : 1}, limits_{uni_limit, bidi_limit} {}

StreamState* StreamTable::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& StreamTable::add(std::int64_t id, bool local, bool bidi) {
  auto [it, inserted] = streams_.emplace(id, std::make_unique<StreamState>(id, local, bidi));
  return *it->second;
}

StreamState* StreamTable::open_remote(std::int64_t id, bool bidi) {
  if (StreamState* known = find(id)) return known;
  std::int64_t& next = next_remote_[kind(bidi)];
  if (id < next) return nullptr;
  // Ids of one kind are 4 apart: with next at 0, id 8 opens 0, 4 and 8, and next becomes 12.
  for (std::int64_t s = next; s <= id; s += 4) {
    add(s, false, bidi).awaiting_accept = true;
    incoming_[kind(bidi)].push_back(s);
  }
  next = id + 4;
  return find(id);
}

std::optional<std::int64_t> StreamTable::take_incoming(bool bidi) {
  auto& waiting = incoming_[kind(bidi)];
  if (waiting.empty() || !peer_room(bidi)) return std::nullopt;
  const std::int64_t id = waiting.front();
  waiting.pop_front();
  ++held_[kind(bidi)];
  find(id)->awaiting_accept = false;
  return id;
}

bool StreamTable::peer_room(bool bidi) const noexcept { return held_[kind(bidi)] < limits_[kind(bidi)]; }

bool StreamTable::slot_returned(StreamState& stream) {
  if (!stream.slot_held) return false;
  stream.slot_held = false;
  // Read before the decrement: at a limit of 2, going from 2 held to 1 returns true, from 1 to 0
  // false.
  const bool had_room = peer_room(stream.bidi);
  std::uint64_t& held = held_[kind(stream.bidi)];
  if (held > 0) --held;
  maybe_return_credit(stream);
  releases_due_.push_back(stream.id);
  return !had_room;
}

void StreamTable::drop_unannounced(StreamState& stream) {
  incoming_[kind(stream.bidi)].remove(stream.id);
  stream.received.clear(blocks_);
  streams_.erase(stream.id);
}

void StreamTable::queue_send(StreamState& stream) {
  if (stream.in_send_queue) return;
  stream.in_send_queue = true;
  send_queue_.push_back(stream.id);
}

void StreamTable::retry_blocked() {
  for (std::int64_t id : blocked_) send_queue_.push_back(id);
  blocked_.clear();
}

void StreamTable::stop_sending() {
  for (auto& [id, stream] : streams_) stream->send.clear();
  send_queue_.clear();
  blocked_.clear();
}

void StreamTable::discard_received(StreamState& stream) {
  connection_credit_due_ += stream.received.size();
  stream.received.clear(blocks_);
}

void StreamTable::maybe_return_credit(StreamState& stream) {
  if (stream.local || stream.credit_returned || stream.slot_held || !stream.ended()) return;
  stream.credit_returned = true;
  ++stream_credit_due_[kind(stream.bidi)];
  releases_due_.push_back(stream.id);
}

StreamTable::Credit StreamTable::take_credit() noexcept {
  // Credit lists bidirectional first, the array unidirectional first, hence the swapped indices.
  const Credit credit{stream_credit_due_[1], stream_credit_due_[0], connection_credit_due_};
  stream_credit_due_ = {};
  connection_credit_due_ = 0;
  return credit;
}

void StreamTable::release_due(bool connection_over) {
  for (std::int64_t id : releases_due_) {
    StreamState* stream = find(id);
    if (stream == nullptr || stream->send_handle || stream->recv_handle || stream->awaiting_accept ||
        stream->slot_held)
      continue;
    if (!stream->ended() && !connection_over) continue;
    stream->received.clear(blocks_);
    streams_.erase(id);
  }
  // Skipped streams leave the list too, so a later change must queue them again.
  releases_due_.clear();
}

}  // namespace nq::transport
