// Where the bytes of an outgoing transfer come from: a file, standard input, or a generated
// pattern that the receiver can check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "unique_fd.hpp"

namespace nqtool {

class Source {
 public:
  virtual ~Source() = default;
  // Fills the front of `buffer`: the count read (0 at the end), or nullopt when no input is
  // waiting yet (a pipe or terminal), so that the caller can tend to events meanwhile.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  virtual std::uint64_t size() const = 0;  // 0 when not known in advance
};

// Standard input ("-") or a file.
class FdSource final : public Source {
 public:
  explicit FdSource(const std::string& path);
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override;
  std::uint64_t size() const override { return size_; }

 private:
  UniqueFd owned_;
  int fd_;
  std::string name_;
  std::uint64_t size_ = 0;
};

// `size` bytes of a position-dependent pattern; no two 64 KiB chunks are alike.
class PatternSource final : public Source {
 public:
  explicit PatternSource(std::uint64_t size) : size_(size) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override;
  std::uint64_t size() const override { return size_; }

  static std::uint8_t byte_at(std::uint64_t offset) {
    return static_cast<std::uint8_t>(offset ^ (offset >> 8) ^ (offset >> 16) ^ (offset >> 24));
  }

 private:
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

}  // namespace nqtool
