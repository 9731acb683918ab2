/*
 * Lays out the fixed slots a receive call fills and reads them back as messages. prepare() ties
 * each header to its own buffer, source address and control space; a receive or add() then fills
 * them, and message() decodes both alike.
 */
#include "transport/packet_port.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace nq::transport {
namespace {

constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(int));

}  // namespace

ReceiveBatch::ReceiveBatch()
    : buffers_(kMessages * kSlotSize),
      headers_(kMessages),
      iovecs_(kMessages),
      sources_(kMessages),
      controls_(kMessages * kControlSpace) {}

void ReceiveBatch::prepare() noexcept {
  for (std::size_t i = 0; i < kMessages; ++i) {
    iovecs_[i].iov_base = buffers_.data() + i * kSlotSize;
    iovecs_[i].iov_len = kSlotSize;
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = &sources_[i].storage;
    // A receive call overwrites this length, the control length and the flags, so each is restored
    // before the next one.
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    header.msg_control = controls_.data() + i * kControlSpace;
    header.msg_controllen = kControlSpace;
    header.msg_flags = 0;
    headers_[i].msg_len = 0;
  }
  count_ = 0;
}

// The result points into the batch's own storage, so it holds only until the slot is refilled; `i`
// is not checked.
ReceiveBatch::Message ReceiveBatch::message(std::size_t i) const noexcept {
  const mmsghdr& entry = headers_[i];
  std::size_t length = entry.msg_len;
  if (entry.msg_hdr.msg_flags & MSG_TRUNC) length = 0;  // never process a cut datagram
  // One datagram unless GRO says otherwise: 3000 bytes with size 1200 mean 1200, 1200 and 600.
  std::size_t segment = length;
  auto& header = const_cast<msghdr&>(entry.msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return {std::span<const std::uint8_t>(buffers_.data() + i * kSlotSize, length), segment, &sources_[i]};
}

bool ReceiveBatch::add(std::span<const std::uint8_t> datagram, const SocketAddress& source) noexcept {
  if (count_ == kMessages) return false;
  const std::size_t i = count_++;
  const std::size_t length = std::min(datagram.size(), kSlotSize);
  std::memcpy(buffers_.data() + i * kSlotSize, datagram.data(), length);
  msghdr& header = headers_[i].msg_hdr;
  // Keeps message() from reading a stale GRO size here.
  header.msg_controllen = 0;
  // A 70000-byte datagram keeps 65536 bytes and this flag, so message() returns it empty.
  header.msg_flags = datagram.size() > kSlotSize ? MSG_TRUNC : 0;
  headers_[i].msg_len = static_cast<unsigned int>(length);
  sources_[i] = source;
  return true;
}

}  // namespace nq::transport
