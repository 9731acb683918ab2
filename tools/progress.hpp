// Progress of a long transfer on stderr: a live line (bytes, rate, ETA) when stderr is a
// terminal, and in every case one summary line when the transfer ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nqtool {

// "12.3 MiB", "512 B": sizes in powers of 1024.
std::string format_bytes(double bytes);

class Progress {
 public:
  // `verb` starts the lines ("sent", "received"); `total` is 0 when the size is not known.
  Progress(std::string verb, std::uint64_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::uint64_t bytes);  // redraws the live line at most a few times a second
  void clear();                      // wipes the live line before other output; update redraws it
  void finish(std::uint64_t bytes);  // prints the summary line
  double seconds() const;
  static double rate(std::uint64_t bytes, double seconds);  // bytes per second

 private:
  void draw(std::uint64_t bytes);

  std::string verb_;
  std::uint64_t total_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace nqtool
