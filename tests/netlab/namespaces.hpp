// Network namespaces: making and removing them (registered for the emergency cleanup), entering
// one from a thread, and running nft inside one.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nq::netlab {

// `ip netns add`; throws std::runtime_error when it fails.
void add_namespace(const std::string& name);
// `ip netns del`.
void delete_namespace(const std::string& name) noexcept;
// Runs fn on a thread that has entered the named namespace; sockets it opens stay in it. What fn
// throws is thrown again here.
void run_in_namespace(const std::string& ns, const std::function<void()>& fn);
// nft with args inside the namespace; throws std::runtime_error when it fails.
void nft(const std::string& ns, const std::vector<std::string>& args);

}  // namespace nq::netlab
