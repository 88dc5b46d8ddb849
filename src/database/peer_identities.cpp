/*
 * Keeps one device id for each pair of peer role and device code, and looks it up, replaces it or
 * deletes it. Each function takes the database lock for its whole statement and turns a failed
 * lock into the poisoned error and a failed SQLite call into a database error. Comparing a
 * remembered id with a newly seen one is left to the caller, who has to look it up before
 * remembering the new one, since that overwrites it.
 */
#include "database/peer_identities.hpp"

#include "database/integer_columns.hpp"

namespace velmar::database {
namespace {

// These words are stored as part of the row's key, so changing one would leave the existing rows
// of that role unfound.
std::string_view role_text(PeerRole role) { return role == PeerRole::Host ? "host" : "controller"; }

}  // namespace

std::expected<std::optional<std::string>, AppError> remembered_peer_id(Database& db, PeerRole role,
                                                                       std::string_view device_code) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare("SELECT device_id FROM peer_identities WHERE peer_role = ?1 AND device_code = ?2");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, role_text(role)); !b) return std::unexpected(AppError::database(b.error()));
  if (auto b = stmt->bind_text(2, device_code); !b) return std::unexpected(AppError::database(b.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(AppError::database(step.error()));
  if (!*step) return std::optional<std::string>{};
  auto id = text_column(*stmt, 0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(std::move(*id));
}

// The right-hand sides of the upsert see the row as it was before the update, so the CASE still
// compares the old id. With id A stored as first 100 and last 200, A at 300 gives 100 and 300,
// while B at 300 gives 300 and 300. If the clock went back and A comes at 50, max keeps last at
// 100, not before its first contact.
std::expected<void, AppError> remember_peer_id(Database& db, PeerRole role, std::string_view device_code,
                                               std::string_view device_id, std::uint64_t now_ms) {
  auto now = sqlite_integer(now_ms, "last_seen_ms");
  if (!now) return std::unexpected(now.error());
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  // A new id under the code starts its own history; the same id keeps its first contact.
  auto stmt = (*conn)->prepare(
      "INSERT INTO peer_identities (peer_role, device_code, device_id, first_seen_ms, last_seen_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (peer_role, device_code) DO UPDATE SET "
      "first_seen_ms = CASE WHEN device_id = excluded.device_id THEN first_seen_ms ELSE excluded.first_seen_ms END, "
      "device_id = excluded.device_id, "
      "last_seen_ms = max(excluded.last_seen_ms, first_seen_ms)");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, role_text(role)); !b) return std::unexpected(AppError::database(b.error()));
  if (auto b = stmt->bind_text(2, device_code); !b) return std::unexpected(AppError::database(b.error()));
  if (auto b = stmt->bind_text(3, device_id); !b) return std::unexpected(AppError::database(b.error()));
  if (auto b = stmt->bind_int64(4, *now); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return {};
}

std::expected<bool, AppError> forget_peer_id(Database& db, PeerRole role, std::string_view device_code) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare("DELETE FROM peer_identities WHERE peer_role = ?1 AND device_code = ?2");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, role_text(role)); !b) return std::unexpected(AppError::database(b.error()));
  if (auto b = stmt->bind_text(2, device_code); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  // The count belongs to the connection's latest change, so it is read while the lock is still
  // held; another statement in between could replace it.
  return (*conn)->changes() > 0;
}

}  // namespace velmar::database
