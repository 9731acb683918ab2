// What a fatal signal or an abort (a watchdog's, a crash) must still undo: children to kill and
// network namespaces to remove. The first registration installs a handler for the fatal signals;
// it undoes what is registered, then re-raises the signal with its default action.
#pragma once

#include <sys/types.h>

#include <string>

namespace nq::netlab {

void remember_child(pid_t pid);
void forget_child(pid_t pid);
void remember_namespace(const std::string& name);
void forget_namespace(const std::string& name);

}  // namespace nq::netlab
