/*
 * Supplies outgoing bytes either from a descriptor, read only when input is waiting, or from a
 * pattern computed from the offset.
 */
#include "source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli_error.hpp"
#include "fd_io.hpp"

namespace nqtool {

// For "-" owned_ stays empty: standard input is borrowed, not owned.
FdSource::FdSource(const std::string& path) : fd_(STDIN_FILENO), name_("standard input") {
  if (path != "-") {
    owned_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned_) throw CliError(kExitFailed, "cannot open " + path + ": " + std::strerror(errno));
    fd_ = owned_.get();
    name_ = path;
  }
  struct stat info {};
  // A pipe or terminal has no meaningful st_size, so size_ stays 0.
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::size_t> FdSource::read(std::span<std::uint8_t> buffer) {
  if (!readable_now(fd_)) return std::nullopt;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw CliError(kExitFailed, "cannot read " + name_ + ": " + std::strerror(errno));
  }
}

std::optional<std::size_t> PatternSource::read(std::span<std::uint8_t> buffer) {
  // With 100000 bytes and a 65536-byte buffer the calls return 65536, 34464 and then 0, the end.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
  for (std::size_t i = 0; i < count; ++i) buffer[i] = byte_at(offset_ + i);
  offset_ += count;
  return count;
}

}  // namespace nqtool
