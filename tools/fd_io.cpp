/*
 * Writes that go on until every byte is out, and a poll with no timeout that tells whether a read
 * would return at once.
 */
#include "fd_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_error.hpp"

namespace nqtool {

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before any byte went out, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw CliError(kExitFailed, "cannot write " + what + ": " + std::strerror(errno));
    // After a short write, 300 of 1000 bytes say, the loop continues with the remaining 700.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void write_all(int fd, const std::string& text, const std::string& what) {
  write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), what);
}

bool readable_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;  // an error also counts: the read that follows reports it
}

}  // namespace nqtool
