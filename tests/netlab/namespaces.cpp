/*
 * Ties a named network namespace to an object's lifetime and runs code or nft rules inside one.
 * The name is registered for emergency cleanup while the object lives. Callers of the function
 * runner block until their code has finished.
 */
#include "namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "command.hpp"
#include "emergency_cleanup.hpp"

namespace nq::netlab {

Namespace::Namespace(std::string name) : name_(std::move(name)) {
  must({"ip", "netns", "add", name_});
  remember_namespace(name_);
}

// Forgotten only after the deletion, so a fatal signal in between still finds the entry. The
// status is ignored, so a failed deletion does not throw from the destructor.
Namespace::~Namespace() {
  run_command({"ip", "netns", "del", name_});
  forget_namespace(name_);
}

void run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // setns changes only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays in its own. An exception escaping a thread would terminate the process, hence the
  // capture and the rethrow after join.
  std::thread([&] {
    try {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open namespace " + ns + ": " + std::strerror(errno));
      const int entered = ::setns(fd, CLONE_NEWNET);
      // Saved first because close may change errno.
      const int error = errno;
      ::close(fd);
      if (entered != 0) throw std::runtime_error("cannot enter namespace " + ns + ": " + std::strerror(error));
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

void nft(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

}  // namespace nq::netlab
