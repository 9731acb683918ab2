/*
 * Creates and reads the file that holds an identity's seed as hexadecimal text. Creation generates
 * the identity, writes its seed to a file that must be new, and returns only after fsync succeeds.
 * Reading checks the type and mode of the opened file before taking any bytes, then parses the
 * digits and rebuilds the identity. Failures leave as a CliError with kExitSeedFile, and the text
 * and seed buffers are wiped once used.
 */
#include "seed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli_error.hpp"
#include "unique_fd.hpp"

namespace nqtool {
namespace {

// Room for the 64 digits, a newline and enough extra to notice a file that is longer.
constexpr std::size_t kReadLimit = 2 * NORVANE_QUIC_SEED_LEN + 16;

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Reads errno, so call it directly after the failed system call, before anything else can change
// it.
CliError system_error(const std::string& what, const std::string& path) {
  return CliError(kExitSeedFile, "cannot " + what + " seed file " + path + ": " + std::strerror(errno));
}

// write may take only part of the text or be interrupted by a signal; the loop goes on with what
// is left.
void write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw system_error("write", path);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Identity create_seed_file(const std::string& path) {
  Identity identity = Identity::generate();
  // O_EXCL makes the existence check and the creation one step, so a file that appears in between
  // is not overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) throw CliError(kExitSeedFile, path + " already exists; refusing to overwrite it");
    throw system_error("create", path);
  }
  // The creation mode is narrowed by the umask, never widened; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) throw system_error("set the mode of", path);
  std::string text = to_hex(identity.seed()) + "\n";
  write_all(fd.get(), text, path);
  wipe(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (::fsync(fd.get()) != 0) throw system_error("write", path);
  return identity;
}

Identity read_seed_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      throw CliError(kExitSeedFile,
                     "seed file " + path + " does not exist; create it with: norvane-quic keygen " + path);
    throw system_error("open", path);
  }
  struct stat info {};
  // Inspects the open descriptor, not the path, so the checks apply to the very file that is read
  // below.
  if (::fstat(fd.get(), &info) != 0) throw system_error("inspect", path);
  if (!S_ISREG(info.st_mode)) throw CliError(kExitSeedFile, "seed file " + path + " is not a regular file");
  if ((info.st_mode & 077) != 0) {
    // Mode 0640 has a read bit for the group and is "readable"; 0620 has only a write bit and is
    // "accessible".
    const char* who = (info.st_mode & 044) != 0 ? "readable" : "accessible";
    throw CliError(kExitSeedFile, "seed file " + path + " is " + who + " by others (mode " + mode_text(info.st_mode) +
                                      "); run chmod 600 " + path);
  }

  char buffer[kReadLimit];
  std::size_t len = 0;
  while (len < sizeof buffer) {
    const ssize_t got = ::read(fd.get(), buffer + len, sizeof buffer - len);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_error("read", path);
    if (got == 0) break;
    len += static_cast<std::size_t>(got);
  }
  std::string_view text(buffer, len);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);

  Seed seed{};
  const bool parsed = from_hex(text, seed);
  // Comes before the check of parsed so that a malformed file's bytes are wiped too; text points
  // into this buffer and is of no use afterwards.
  wipe(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
  if (!parsed)
    throw CliError(kExitSeedFile, "seed file " + path + " does not hold a seed (expected 64 hexadecimal digits)");
  Identity identity = Identity::from_seed(seed);
  wipe(seed.data(), seed.size());
  return identity;
}

}  // namespace nqtool
