// Whole writes to file descriptors, and a non-blocking look at whether input is waiting.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nqtool {

// Writes every byte, retrying short writes; throws CliError naming `what` on failure.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what);
void write_all(int fd, const std::string& text, const std::string& what);

// True when a read of `fd` would not block (data, end of input or an error is waiting).
bool readable_now(int fd);

}  // namespace nqtool
