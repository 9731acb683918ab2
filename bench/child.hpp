// One side of a workload run in a forked copy of this program, so that each side's CPU time is
// its own process's and neither side's threads compete with the other's scheduler. The parent
// and the child talk in text lines over a pair of pipes: the child announces what the other side
// needs ("port 4433"), the parent relays it, and the child ends with its measurements.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fd.hpp"
#include "metrics.hpp"

namespace nq::bench {

class Link {
 public:
  Link() = default;
  Link(Fd in, Fd out) : in_(std::move(in)), out_(std::move(out)) {}

  void send(std::string_view line);
  // The next line; throws when the other end closed or nothing came within `limit`.
  std::string receive(std::chrono::milliseconds limit);
  // Child side: one measurement of the report.
  void report(std::string_view key, double value);

 private:
  Fd in_, out_;
  std::string buffer_;
};

class Child {
 public:
  using Body = std::function<void(Link&)>;

  // Forks; the child runs `body` and exits without returning here. The parent must not be running
  // other threads (fork copies only the caller).
  Child(std::string name, const Body& body);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child that has not finished.
  ~Child();

  Link& link() noexcept { return link_; }
  // Collects the child's measurements until it ends; throws with the child's own error, or when
  // it does not end within `limit`.
  Metrics finish(std::chrono::milliseconds limit);

 private:
  // How the child ended, if it has: " (killed by signal 11)"; empty while it runs.
  std::string exit_description();

  std::string name_;
  pid_t pid_ = -1;
  Link link_;
};

// Reads the next line and throws unless it is `word` (a child's error is rethrown as such).
void expect_line(Link& link, std::string_view word, std::chrono::milliseconds limit);

// "port N" from a child that bound a socket.
std::uint16_t receive_port(Link& link, std::chrono::milliseconds limit);

}  // namespace nq::bench
