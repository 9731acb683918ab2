// Network namespaces: making and removing them (registered for the emergency cleanup), entering
// one from a thread, and running nft inside one.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nq::netlab {

// A namespace that exists as long as this object: `ip netns add` when made (throwing
// std::runtime_error when that fails), `ip netns del` when it goes.
class Namespace {
 public:
  explicit Namespace(std::string name);
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace();

  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// Runs fn on a thread that has entered the named namespace; sockets it opens stay in it. What fn
// throws is thrown again here.
void run_in_namespace(const std::string& ns, const std::function<void()>& fn);
// nft with args inside the namespace; throws std::runtime_error when it fails.
void nft(const std::string& ns, const std::vector<std::string>& args);

}  // namespace nq::netlab
