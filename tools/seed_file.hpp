// Seed files: 64 hexadecimal digits and a newline, readable by their owner only (mode 0600).
#pragma once

#include <string>

#include "identity.hpp"

namespace nqtool {

// Creates `path` with a fresh seed; refuses to replace an existing file. Returns the identity.
Identity create_seed_file(const std::string& path);

// Reads the identity of `path`, refusing files that group or others may read, as ssh does.
Identity read_seed_file(const std::string& path);

}  // namespace nqtool
