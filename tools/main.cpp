// norvane-quic: the command-line face of the library. Picks the subcommand and turns a failure
// into one line on stderr and an exit status.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli_error.hpp"
#include "commands.hpp"
#include "norvane_quic.h"

namespace {

// The text repeats the commands main dispatches on and the kExit statuses, so a change to either
// has to be made here as well.
constexpr const char* kUsage =
    "usage: norvane-quic COMMAND [ARGS]\n"
    "\n"
    "  keygen FILE                      write a new seed file (mode 0600) and print its PeerId\n"
    "  id FILE                          print the PeerId and public key of a seed file\n"
    "  listen --seed FILE --bind ADDR (--allow PEERID ... | --allow-any)\n"
    "         [--out-dir DIR | --stdout] [--echo]\n"
    "                                   accept peers, print events on stderr, store stream data\n"
    "                                   (stdout by default) or, with --echo, send it back\n"
    "  connect --seed FILE --peer PEERID ADDR [--file PATH] [--uni] [--bind ADDR [--accept]]\n"
    "                                   send stdin or a file on a stream; print what comes back;\n"
    "                                   with --accept the peer connects to us too (through NATs)\n"
    "                                   and its stream is printed\n"
    "  ping --seed FILE --peer PEERID ADDR [--count N] [--stream]\n"
    "                                   round-trip times to a peer listening with --echo\n"
    "  demo [--bytes SIZE]              two peers in one process on loopback (64M by default)\n"
    "\n"
    "Addresses are ip:port or [ipv6]:port; connect and ping also take host:port, resolved by the\n"
    "system (its first answer). A PeerId is 64 hexadecimal digits.\n"
    "Exit status: 0 done, 1 failed, 2 usage, 3 seed file, 4 address, 5 connection refused or lost.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace nqtool;
  // Skips the program name and the subcommand: "norvane-quic id key" has argc 3 and leaves
  // {"key"}. With no subcommand both iterators are argv + argc, which gives an empty vector
  // instead of a range starting past its end.
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  // An empty command matches none of the names below, so a bare call ends at the usage text with
  // kExitUsage.
  const std::string command = argc > 1 ? argv[1] : "";
  // Requested help is a normal result, so it goes to stdout with a success status; the same text
  // after an unknown command goes to stderr.
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("norvane-quic %s\n", NORVANE_QUIC_VERSION_STRING);
    return kExitOk;
  }
  try {
    if (command == "keygen") return run_keygen(args);
    if (command == "id") return run_id(args);
    if (command == "listen") return run_listen(args);
    if (command == "connect") return run_connect(args);
    if (command == "ping") return run_ping(args);
    if (command == "demo") return run_demo(args);
    std::fputs(kUsage, stderr);
    return kExitUsage;
  } catch (const CliError& error) {
    // Buffered results are pushed out first, so that they precede the error line when both streams
    // share one destination.
    std::fflush(stdout);
    std::fprintf(stderr, "norvane-quic: %s\n", error.what());
    if (error.code() == kExitUsage) std::fprintf(stderr, "run 'norvane-quic help' for the usage\n");
    return error.code();
  } catch (const std::exception& error) {
    // Failures not raised as CliError, such as std::bad_alloc, carry no exit status of their own
    // and get the general one.
    std::fprintf(stderr, "norvane-quic: unexpected failure: %s\n", error.what());
    return kExitFailed;
  }
}
