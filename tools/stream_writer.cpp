/*
 * Hands each write straight to the stream's send queue and, when that is full, keeps the bytes per
 * stream until a later flush() gets them through. While a stream has an entry in backlogs_, new
 * writes join its end, so later bytes cannot overtake earlier ones. Nothing here retries by
 * itself: the caller has to call flush() again while waiting() is true. total_ is the sum of the
 * entries' byte counts, so code that changes one must change the other.
 */
#include "stream_writer.hpp"

#include <algorithm>

namespace nqtool {
namespace {

// Kept bytes are merged into writes of up to this size: the send queue counts writes, not bytes.
constexpr std::size_t kChunkSize = 65536;

}  // namespace

// Only a full queue is worth another try; every other error counts as gone, and the bytes are not
// kept.
StreamWriter::Attempt StreamWriter::try_send(std::uint64_t stream, std::span<const std::uint8_t> bytes, bool fin) {
  const int32_t status =
      norvane_quic_stream_send(runtime_.get(), stream, bytes.data(), static_cast<int32_t>(bytes.size()), fin ? 1 : 0);
  if (status == NORVANE_QUIC_OK) return Attempt::kSent;
  return status == NORVANE_QUIC_ERR_QUEUE_FULL ? Attempt::kFull : Attempt::kGone;
}

void StreamWriter::send(std::uint64_t stream, std::span<const std::uint8_t> bytes, bool fin) {
  const auto found = backlogs_.find(stream);
  if (found != backlogs_.end()) {
    keep(found->second, bytes, fin);
    return;
  }
  if (try_send(stream, bytes, fin) != Attempt::kFull) return;
  // The entry is made only after a refusal. A refused finish without bytes gets one too, with no
  // chunks in it.
  keep(backlogs_[stream], bytes, fin);
}

void StreamWriter::keep(Backlog& backlog, std::span<const std::uint8_t> bytes, bool fin) {
  backlog.bytes += bytes.size();
  total_ += bytes.size();
  backlog.fin = backlog.fin || fin;
  while (!bytes.empty()) {
    // Tops up the last chunk before starting another: with 34464 bytes in it, a write of 40000
    // adds 31072 there and puts 8928 in a new chunk.
    if (backlog.chunks.empty() || backlog.chunks.back().size() == kChunkSize) backlog.chunks.emplace_back();
    std::vector<std::uint8_t>& back = backlog.chunks.back();
    const std::size_t take = std::min(bytes.size(), kChunkSize - back.size());
    back.insert(back.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
  }
}

bool StreamWriter::drain(std::uint64_t stream, Backlog& backlog, bool& moved) {
  while (!backlog.chunks.empty()) {
    const std::vector<std::uint8_t>& front = backlog.chunks.front();
    const bool last = backlog.chunks.size() == 1;
    // The finish goes out with the last chunk only; sent any earlier, it would end the stream
    // before the chunks behind it.
    switch (try_send(stream, front, last && backlog.fin)) {
      case Attempt::kFull:
        return true;
      case Attempt::kGone:
        return false;
      case Attempt::kSent:
        break;
    }
    moved = true;
    // Counted before pop_front(), which destroys the chunk that `front` refers to.
    backlog.bytes -= front.size();
    total_ -= front.size();
    backlog.chunks.pop_front();
    if (last) backlog.fin = false;
  }
  // Still set here only when the finish was kept without any bytes to carry it.
  if (backlog.fin) {
    if (try_send(stream, {}, true) == Attempt::kFull) return true;
    moved = true;
    backlog.fin = false;
  }
  return true;
}

bool StreamWriter::flush() {
  bool moved = false;
  for (auto it = backlogs_.begin(); it != backlogs_.end();) {
    Backlog& backlog = it->second;
    const bool alive = drain(it->first, backlog, moved);
    // drain() has already subtracted the chunks it sent, so only the remainder comes off.
    if (!alive) total_ -= backlog.bytes;
    if (!alive || (backlog.chunks.empty() && !backlog.fin))
      it = backlogs_.erase(it);
    else
      ++it;
  }
  return moved;
}

void StreamWriter::forget(std::uint64_t stream) {
  const auto found = backlogs_.find(stream);
  if (found == backlogs_.end()) return;
  total_ -= found->second.bytes;
  backlogs_.erase(found);
}

std::uint64_t StreamWriter::backlog(std::uint64_t stream) const {
  const auto found = backlogs_.find(stream);
  return found == backlogs_.end() ? 0 : found->second.bytes;
}

std::uint64_t StreamWriter::largest() const {
  const auto most = std::max_element(backlogs_.begin(), backlogs_.end(),
                                     [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
  return most == backlogs_.end() ? 0 : most->first;
}

}  // namespace nqtool
