// Fuzzes the host's proof-failure store: its bytes are steps (failures, good proofs, time, steps
// of the wall clock, restarts, a pause put into app.db) run on the real guard and app.db, and
// every breach of what must hold aborts with the steps that led to it. Run with an input file
// to see the steps of a found case.
#include <cstdio>
#include <cstdlib>

#include "support/log.hpp"
#include "testing/proof_failure_script.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmar::support::set_log_sinks({});  // the guard's warnings at every pause are no finding
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto steps = velmar::testing::proof_steps_from_bytes(std::span(data, size));
  if (auto breach = velmar::testing::run_proof_steps(steps)) {
    std::fprintf(stderr, "proof-failure store: %s\n", breach->c_str());
    std::abort();
  }
  return 0;
}
