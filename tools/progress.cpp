/*
 * Shows a running transfer as one line on stderr that is repainted in place, then replaced by a
 * summary. The constructor fixes the start time and whether stderr is a terminal; the rates drawn
 * are averages since that start. The time of the last repaint limits how often update draws, and
 * while it still equals the start time it tells clear that there is nothing to wipe.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace nqtool {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

std::string format_duration(double seconds) {
  // Rounds to the nearest second, so 59.6 gives 1:00. Minutes do not roll over into hours: 3700
  // gives 61:40.
  const auto total = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  return text;
}

}  // namespace

std::string format_bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // 1536 becomes 1.5 KiB; the bound on unit keeps larger values in TiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

Progress::Progress(std::string verb, std::uint64_t total)
    : verb_(std::move(verb)),
      total_(total),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double Progress::rate(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

void Progress::update(std::uint64_t bytes) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw(bytes);
}

void Progress::clear() {
  if (!terminal_ || last_draw_ == start_) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
}

void Progress::draw(std::uint64_t bytes) {
  const double rate_now = rate(bytes, seconds());
  std::string line = verb_ + " " + format_bytes(static_cast<double>(bytes));
  if (total_ != 0) line += " of " + format_bytes(static_cast<double>(total_));
  line += "  " + format_bytes(rate_now) + "/s";
  // Excludes division by a zero rate and, once bytes exceeds the expected total, an unsigned
  // subtraction that would wrap.
  if (total_ != 0 && rate_now > 0 && bytes <= total_)
    line += "  ETA " + format_duration(static_cast<double>(total_ - bytes) / rate_now);
  // \r returns to the line start and \x1b[K clears what a longer earlier line left behind.
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
}

void Progress::finish(std::uint64_t bytes) {
  const double elapsed = seconds();
  if (terminal_) std::fprintf(stderr, "\r\x1b[K");
  std::fprintf(stderr, "%s %s in %.2f s (%s/s)\n", verb_.c_str(), format_bytes(static_cast<double>(bytes)).c_str(),
               elapsed, format_bytes(rate(bytes, elapsed)).c_str());
  std::fflush(stderr);
}

}  // namespace nqtool
