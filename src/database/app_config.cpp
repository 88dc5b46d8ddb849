/*
 * Reads and writes named settings in the app_config table. Each function takes the database lock
 * for its whole run, prepares one statement, and reports a failed lock as a poisoned error and a
 * failed SQL step as a database error. A deleted setting keeps its row with deleted_at set, so
 * both reads filter on that column and a later upsert can bring the row back.
 */
#include "database/app_config.hpp"

namespace velmar::database {

std::expected<std::optional<std::string>, AppError> read_app_config_value(Database& db, std::string_view key) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare("SELECT value FROM app_config WHERE key = ?1 AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, key); !b) return std::unexpected(AppError::database(b.error()));
  // A failed step (I/O error, busy) is a database error, not an unset key.
  auto row = stmt->step();
  if (!row) return std::unexpected(AppError::database(row.error()));
  if (!*row) return std::optional<std::string>{};
  return stmt->column_text(0);
}

// The conflict clause turns the insert into an update when the key already has a row, deleted or
// not. Clearing deleted_at there is what revives a deleted key; without it the new value would be
// stored yet stay invisible to reads.
std::expected<void, AppError> upsert_app_config(Database& db, std::string_view key, std::string_view value) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(
      "INSERT INTO app_config (key, value, updated_at) VALUES (?1, ?2, datetime('now', 'localtime')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, deleted_at = NULL");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, key); !b) return std::unexpected(AppError::database(b.error()));
  if (auto b = stmt->bind_text(2, value); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return {};
}

std::expected<std::vector<AppConfig>, AppError> list_app_config(Database& db) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare("SELECT key, value FROM app_config WHERE deleted_at IS NULL ORDER BY key");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::vector<AppConfig> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(row.error()));
    if (!*row) break;
    auto key = stmt->column_text(0);
    auto value = stmt->column_text(1);
    // One row with a NULL fails the whole list, so the caller never gets a partial result that
    // looks complete.
    if (!key || !value)
      return std::unexpected(AppError::database({20 /* SQLITE_MISMATCH */, "app_config 行包含 NULL 值"}));
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

// The deleted_at condition keeps the time of the first deletion: a second call matches no row and
// returns false. The stored value itself is left in place.
std::expected<bool, AppError> soft_delete_app_config(Database& db, std::string_view key) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(
      "UPDATE app_config SET deleted_at = datetime('now', 'localtime') WHERE key = ?1 AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, key); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  // changes() reports on the connection's latest write, so it is read while the lock is still
  // held; otherwise another thread's statement could replace the count.
  return (*conn)->changes() > 0;
}

}  // namespace velmar::database
