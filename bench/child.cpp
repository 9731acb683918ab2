/*
 * Runs one side of a workload in a forked process and exchanges text lines with it over two pipes.
 * The Child constructor runs the body in the fork; the body reports `m key value` lines, and the
 * constructor adds `end`, or `error` with a message. In the parent, finish() turns these lines
 * into Metrics and reaps the process. A port line must be taken with receive_port() beforehand, as
 * finish() rejects it. pid_ goes back to -1 once the process is reaped, so the destructor cannot
 * kill a number that was given out again.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "measure.hpp"

namespace nq::bench {
namespace {

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The child keeps only its standard streams and its two pipe ends (as descriptors 3 and 4), so
// that it holds no other child's pipe open and every end-of-file is seen.
Link child_link(Fd in, Fd out) {
  // Copied to 100 or above first, because the pipe ends may themselves be 3 or 4: with `out` at 3,
  // dup2(in, 3) would close it before it was copied.
  const int in_high = ::fcntl(in.get(), F_DUPFD, 100);
  const int out_high = ::fcntl(out.get(), F_DUPFD, 100);
  if (in_high < 0 || out_high < 0 || ::dup2(in_high, 3) < 0 || ::dup2(out_high, 4) < 0) ::_exit(120);
  ::close_range(5, ~0u, 0);
  // The old numbers are closed by now or reused as 3 and 4, so a destructor closing them could cut
  // the new link.
  in.release();
  out.release();
  return Link(Fd(3), Fd(4));
}

}  // namespace

void Link::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  // write may take only part of the line, so the rest is sent in further rounds.
  while (done < text.size()) {
    const ssize_t n = ::write(out_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_errno("write to link");
    done += static_cast<std::size_t>(n);
  }
}

std::string Link::receive(std::chrono::milliseconds limit) {
  const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(limit.count()) * 1'000'000u;
  for (;;) {
    // One read can bring several lines; those already buffered are handed out before the pipe is
    // touched again.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const std::uint64_t now = monotonic_ns();
    if (now >= deadline) throw std::runtime_error("timed out waiting for the other side");
    pollfd p{in_.get(), POLLIN, 0};
    // The added 1 keeps a rest below a millisecond from becoming a zero timeout and a busy loop:
    // 400 µs gives 0 + 1.
    const int ready = ::poll(&p, 1, static_cast<int>((deadline - now) / 1'000'000u) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll on link");
    if (ready == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; an unfinished line in the buffer is dropped.
    if (n <= 0) throw std::runtime_error("the other side ended without a word");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Link::report(std::string_view key, double value) {
  char number[64];
  // 17 significant digits bring a double back unchanged.
  std::snprintf(number, sizeof number, "%.17g", value);
  send("m " + std::string(key) + " " + number);
}

Child::Child(std::string name, const Body& body) : name_(std::move(name)) {
  auto [to_child_read, to_child_write] = make_pipe();
  auto [to_parent_read, to_parent_write] = make_pipe();
  pid_ = ::fork();
  if (pid_ < 0) fail_errno("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    Link link = child_link(std::move(to_child_read), std::move(to_parent_write));
    int status = 0;
    try {
      body(link);
      link.send("end");
    } catch (const std::exception& e) {
      std::string what = e.what();
      // A newline inside the message would split it into two lines for the parent.
      for (char& c : what)
        if (c == '\n') c = ' ';
      try {
        link.send("error " + what);
      } catch (...) {
      }
      status = 1;
    }
    // Skips the parent's static destructors and atexit handlers, which are not ours to run.
    ::_exit(status);
  }
  // The parent's copies of the child's two ends close when the constructor returns. If the write
  // end stayed open, receive() would see no end of file from a dead child.
  link_ = Link(std::move(to_parent_read), std::move(to_child_write));
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Child::exit_description() {
  if (pid_ <= 0) return {};
  int status = 0;
  // The pipe closes a moment before the process can be reaped.
  for (int tries = 0; ::waitpid(pid_, &status, WNOHANG) != pid_; ++tries) {
    // Gives up after about a second and leaves pid_ set, so the destructor still kills and reaps.
    if (tries == 100) return {};
    ::usleep(10'000);
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) return " (killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  return " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

Metrics Child::finish(std::chrono::milliseconds limit) {
  Metrics metrics;
  for (;;) {
    std::string line;
    try {
      // The limit starts afresh with each line.
      line = link_.receive(limit);
    } catch (const std::exception& e) {
      throw std::runtime_error(name_ + ": " + e.what() + exit_description());
    }
    if (line == "end") break;
    if (line.rfind("error ", 0) == 0) throw std::runtime_error(name_ + ": " + line.substr(6));
    std::istringstream in(line);
    std::string tag, key;
    double value = 0;
    // `m seconds 1.25` stores 1.25 under `seconds`; a repeated key replaces the earlier value.
    if (in >> tag >> key >> value && tag == "m") metrics[key] = value;
    else throw std::runtime_error(name_ + ": unexpected line '" + line + "'");
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(name_ + ": ended abnormally");
  return metrics;
}

void expect_line(Link& link, std::string_view word, std::chrono::milliseconds limit) {
  const std::string line = link.receive(limit);
  if (line.rfind("error ", 0) == 0) throw std::runtime_error(line.substr(6));
  if (line != word) throw std::runtime_error("expected '" + std::string(word) + "', got '" + line + "'");
}

std::uint16_t receive_port(Link& link, std::chrono::milliseconds limit) {
  const std::string line = link.receive(limit);
  if (line.rfind("error ", 0) == 0) throw std::runtime_error(line.substr(6));
  unsigned port = 0;
  // Zero is refused as well, since it names no port that could be connected to.
  if (std::sscanf(line.c_str(), "port %u", &port) != 1 || port == 0 || port > 65535)
    throw std::runtime_error("expected a port, got '" + line + "'");
  return static_cast<std::uint16_t>(port);
}

}  // namespace nq::bench
