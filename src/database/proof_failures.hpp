#pragma once
// host_proof_failures: the host's one row of failed access proofs (either password; the host
// cannot tell which one a wrong proof was meant for) and of starts that ended before any proof
// was judged, kept across restarts so that a restart neither forgets a pause nor hands out a
// fresh count.

#include <cstdint>
#include <expected>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"

namespace velmar::database {

struct ProofFailureRecord {
  std::uint64_t weight = 0;             // failures since the last pause, in halves (a wrong proof is two)
  std::uint64_t pauses = 0;             // pauses since the count last started
  std::uint64_t paused_until = 0;       // Unix seconds; nothing is listened for before
  std::uint64_t wrong_proofs = 0;       // wrong proofs since the last good one, as the page shows them
  std::uint64_t last_failure_at = 0;    // Unix seconds; 0: none
  std::uint64_t unfinished_starts = 0;  // starts that ended without a verdict since the last good proof
  friend bool operator==(const ProofFailureRecord&, const ProofFailureRecord&) = default;
};

// The row, or the zero record without one.
std::expected<ProofFailureRecord, AppError> read_proof_failures(Database& db);
std::expected<void, AppError> write_proof_failures(Database& db, const ProofFailureRecord& record);

}  // namespace velmar::database
