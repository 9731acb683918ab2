// What the fuzz targets share: reading an input piece by piece, failing loudly, and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "norvane_quic.h"

namespace nqfuzz {

// A broken rule is a finding: abort so that libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: rule broken: %s\n", file, line, what.c_str());
  std::abort();
}

#define NQF_REQUIRE(cond, what)                                                  \
  do {                                                                           \
    if (!(cond)) ::nqfuzz::broken(__FILE__, __LINE__, std::string(#cond " — ") + (what)); \
  } while (0)

// Takes bytes from the front of the input; past the end everything reads as zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const noexcept { return pos_ >= size_; }
  std::uint8_t byte() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // A text of up to max_len bytes, ended by a zero byte in the input or by the input's end.
  std::string text(std::size_t max_len) {
    std::string s;
    while (pos_ < size_ && s.size() < max_len) {
      const std::uint8_t c = data_[pos_++];
      if (c == 0) break;
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
  std::string_view rest() noexcept {
    std::string_view r(reinterpret_cast<const char*>(data_) + (pos_ < size_ ? pos_ : size_),
                       pos_ < size_ ? size_ - pos_ : 0);
    pos_ = size_;
    return r;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::string last_error(NorvaneQuicRuntime* rt) {
  char buf[1024];
  const int32_t n = norvane_quic_last_error(rt, buf, sizeof buf);
  return n < 0 ? std::string("<unreadable>") : std::string(buf, static_cast<std::size_t>(n));
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Fuzzing may be run on the host network; only then do targets avoid sending to non-loopback
// addresses. scripts/fuzz.sh runs every target in a network namespace of its own and says so.
inline bool isolated_network() {
  const char* v = std::getenv("NQ_FUZZ_ISOLATED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace nqfuzz
