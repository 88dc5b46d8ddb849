#pragma once
// How many exceptions this program has raised so far: every throw, rethrow and rethrow of a
// stored exception, on any thread. A wait that is cancelled whenever it loses a race must not
// cost one, and a test reads the count before and after the traffic it sends.

#include <cstdint>

namespace velmar::testing {

std::uint64_t raised_exceptions();

}  // namespace velmar::testing
