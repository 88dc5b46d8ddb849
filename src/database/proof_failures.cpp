/*
 * Loads and stores the failure counters as a single row with id 1, always as a whole record. Both
 * directions walk the six fields by position and check each one's range, so an error names the
 * column at fault. Reading and writing lock the database separately, so a caller that reads,
 * changes and writes back has to keep other writers out itself.
 */
#include "database/proof_failures.hpp"

#include <array>

#include "database/integer_columns.hpp"

namespace velmar::database {

std::expected<ProofFailureRecord, AppError> read_proof_failures(Database& db) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(
      "SELECT weight, pauses, paused_until, wrong_proofs, last_failure_at, unfinished_starts FROM host_proof_failures "
      "WHERE id = 1");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(AppError::database(step.error()));
  ProofFailureRecord record;
  // No row is not an error: the record still holds its zero defaults, the state before the first
  // write.
  if (!*step) return record;
  constexpr std::array<const char*, 6> kColumns = {"weight",       "pauses",          "paused_until",
                                                   "wrong_proofs", "last_failure_at", "unfinished_starts"};
  // The SELECT list, kColumns and these pointers are matched by index alone. All the fields have
  // the same type, so a swapped pair would compile and put one counter's value into another.
  std::array<std::uint64_t*, 6> fields = {&record.weight,       &record.pauses,          &record.paused_until,
                                          &record.wrong_proofs, &record.last_failure_at, &record.unfinished_starts};
  for (int i = 0; i < 6; ++i) {
    auto stored = integer_column(*stmt, i);
    if (!stored) return std::unexpected(stored.error());
    auto value = column_u64(*stored, kColumns[static_cast<std::size_t>(i)]);
    if (!value) return std::unexpected(value.error());
    *fields[static_cast<std::size_t>(i)] = *value;
  }
  return record;
}

std::expected<void, AppError> write_proof_failures(Database& db, const ProofFailureRecord& record) {
  const std::array<std::pair<std::uint64_t, const char*>, 6> values = {
      {{record.weight, "weight"},
       {record.pauses, "pauses"},
       {record.paused_until, "paused_until"},
       {record.wrong_proofs, "wrong_proofs"},
       {record.last_failure_at, "last_failure_at"},
       {record.unfinished_starts, "unfinished_starts"}}};
  std::array<std::int64_t, 6> stored{};
  // Every value is converted before the lock is taken, so one counter out of range refuses the
  // whole record and leaves the stored row as it was.
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto v = sqlite_integer(values[i].first, values[i].second);
    if (!v) return std::unexpected(v.error());
    stored[i] = *v;
  }
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(
      "INSERT INTO host_proof_failures (id, weight, pauses, paused_until, wrong_proofs, last_failure_at, "
      "unfinished_starts) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET weight = excluded.weight, "
      "pauses = excluded.pauses, paused_until = excluded.paused_until, wrong_proofs = excluded.wrong_proofs, "
      "last_failure_at = excluded.last_failure_at, unfinished_starts = excluded.unfinished_starts, "
      "updated_at = datetime('now', 'localtime')");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // SQLite counts parameters from 1, so stored[0], the weight, goes to ?1. The row id is a
    // literal in the statement and takes no parameter.
    if (auto b = stmt->bind_int64(static_cast<int>(i) + 1, stored[i]); !b)
      return std::unexpected(AppError::database(b.error()));
  }
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return {};
}

}  // namespace velmar::database
