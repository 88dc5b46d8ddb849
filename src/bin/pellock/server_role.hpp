#pragma once
// pellock --role server: the local rendezvous service on a free loopback port.

#include "bin/pellock/checker.hpp"

namespace velmar::pellock {

// Prints "READY http://127.0.0.1:<port>" once listening, then serves until the process ends.
support::Awaitable<CheckerResult<>> run_checker_server();

}  // namespace velmar::pellock
