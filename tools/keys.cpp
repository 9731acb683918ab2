// keygen and id: creating a seed file and showing the identity it holds.
#include <cstdio>

#include "args.hpp"
#include "cli_error.hpp"
#include "commands.hpp"
#include "seed_file.hpp"

namespace nqtool {

int run_keygen(const std::vector<std::string>& args) {
  const Args parsed(args, {}, 1, 1);
  const Identity identity = create_seed_file(parsed.positional()[0]);
  std::printf("%s\n", to_hex(identity.peer_id()).c_str());
  return kExitOk;
}

int run_id(const std::vector<std::string>& args) {
  const Args parsed(args, {}, 1, 1);
  const Identity identity = read_seed_file(parsed.positional()[0]);
  std::printf("peer-id    %s\npublic-key %s\n", to_hex(identity.peer_id()).c_str(), to_hex(identity.spki()).c_str());
  return kExitOk;
}

}  // namespace nqtool
