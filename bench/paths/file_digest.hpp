// SHA-256 of a file's content, as lowercase hex, to tell an intact copy from a damaged one.
#pragma once

#include <string>

namespace nq::bench {

// Empty when the file cannot be read.
std::string file_digest(const std::string& path);

}  // namespace nq::bench
