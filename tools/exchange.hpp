// Both ways over one kept connection: each side sends its input on a bidirectional stream of its
// own and writes what arrives on the peer's stream to standard output, confirming it with a
// receipt ("received N bytes") that finishes the peer's stream.
//
// The end is ordered so that neither side closes while a receipt of its own is in flight: the
// client of the connection sends its receipt as soon as the peer's stream has finished; the server
// sends its receipt only once the client's has arrived. The client, reading the server's receipt,
// then knows both transfers are complete and closes the connection ("transfer complete"); the
// server, which has already sent everything, ends on that close.
#pragma once

#include <vector>

#include "rendezvous.hpp"
#include "runtime.hpp"
#include "source.hpp"

namespace nqtool {

// Runs the exchange on `kept` (first replaying the events taken while settling). Throws CliError
// (kExitConnection, kExitFailed) when it does not complete.
void exchange_both_ways(Runtime& runtime, KeptConnection& kept, Source& source);

}  // namespace nqtool
