#include "database/schema/migrations.hpp"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace velmar::database {
namespace {

constexpr const char* kTarget = "velmar_lib::database::schema";

// One move of the schema from version n to n + 1, carried out by run_step.
struct Step {
  const char* log_text;
  // Run in this order, stopping at the first error. When the added column already exists the whole
  // list is passed over, so a step that names one must carry nothing else that still has to run.
  std::vector<const char*> statements;
  // A column the step adds with ALTER TABLE: skipped when it already exists, so a step cut
  // short before its version write (by an older build) can run again.
  const char* altered_table = nullptr;
  // Set together with altered_table or not at all: run_step tests this field alone and then builds
  // a string from altered_table, which must not be null by then.
  const char* added_column = nullptr;
};

// The entry at index n moves version n to n + 1, so new steps go at the end and existing ones keep
// their place. The array size and LATEST_SCHEMA_VERSION are both 12 and must grow together,
// because run_migrations uses each version below the latest as an index.
const std::array<Step, 12>& steps() {
  // IF NOT EXISTS and OR IGNORE let a step meet objects and settings that are already there
  // without changing them. remote_session_records names device_code in v4 -> v5 and again in v8 ->
  // v9: a table created with it only has its version raised by the later step, one without it
  // gains the column there. Tables with CHECK (id = 1) hold at most one row. unfinished_starts
  // needs its DEFAULT 0, since SQLite refuses to add a NOT NULL column without a non-null default.
  static const std::array<Step, 12> kSteps = {{
      {"数据库迁移: v0 -> v1",
       {"CREATE TABLE IF NOT EXISTS app_config ("
        "key TEXT PRIMARY KEY, "
        "value TEXT NOT NULL, "
        "created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')), "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')))",
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('theme', 'light')",
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('language', 'zh-CN')",
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('sidebar_collapsed', 'false')"}},
      {"数据库迁移: v1 -> v2（软删除支持）",
       {"ALTER TABLE app_config ADD COLUMN deleted_at TEXT DEFAULT NULL;"},
       "app_config",
       "deleted_at"},
      {"数据库迁移: v2 -> v3（可信设备）",
       {"CREATE TABLE IF NOT EXISTS trusted_devices ("
        "peer_device_id TEXT PRIMARY KEY CHECK (length(trim(peer_device_id)) > 0), "
        "capabilities_json TEXT NOT NULL, "
        "created_at INTEGER NOT NULL CHECK (created_at >= 0), "
        "last_used_at INTEGER CHECK (last_used_at IS NULL OR last_used_at >= 0), "
        "revoked_at INTEGER CHECK (revoked_at IS NULL OR revoked_at >= 0), "
        "authorization_version INTEGER NOT NULL CHECK (authorization_version > 0), "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')), "
        "CHECK (revoked_at IS NULL OR capabilities_json = '[]'))",
        "CREATE INDEX IF NOT EXISTS idx_trusted_devices_active_last_used "
        "ON trusted_devices (revoked_at, last_used_at DESC)"}},
      {"数据库迁移: v3 -> v4（设备身份密文）",
       {"CREATE TABLE IF NOT EXISTS device_identity ("
        "device_id TEXT PRIMARY KEY CHECK (length(trim(device_id)) > 0), "
        "platform TEXT NOT NULL CHECK (length(trim(platform)) > 0), "
        "display_name TEXT NOT NULL, "
        "protection_version INTEGER NOT NULL CHECK (protection_version > 0), "
        "protected_private_key BLOB NOT NULL CHECK (length(protected_private_key) >= 2), "
        "created_at INTEGER NOT NULL CHECK (created_at >= 0), "
        "updated_at INTEGER NOT NULL CHECK (updated_at >= created_at))"}},
      {"数据库迁移: v4 -> v5（远程会话记录）",
       {"CREATE TABLE IF NOT EXISTS remote_session_records ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_id TEXT NOT NULL CHECK (length(trim(session_id)) > 0), "
        "role TEXT NOT NULL CHECK (length(trim(role)) > 0), "
        "mode TEXT NOT NULL CHECK (length(trim(mode)) > 0), "
        "phase TEXT NOT NULL CHECK (length(trim(phase)) > 0), "
        "result TEXT NOT NULL CHECK (length(trim(result)) > 0), "
        "device_code TEXT, "
        "device_name TEXT NOT NULL, "
        "platform TEXT NOT NULL, "
        "started_at_ms INTEGER NOT NULL CHECK (started_at_ms >= 0), "
        "ended_at_ms INTEGER CHECK (ended_at_ms IS NULL OR ended_at_ms >= started_at_ms), "
        "duration_ms INTEGER CHECK (duration_ms IS NULL OR duration_ms >= 0))",
        "CREATE INDEX IF NOT EXISTS idx_remote_session_records_started_at "
        "ON remote_session_records (started_at_ms DESC)"}},
      {"数据库迁移: v5 -> v6（远程服务安全配置）",
       {"CREATE TABLE IF NOT EXISTS remote_service_config ("
        "id INTEGER PRIMARY KEY CHECK (id = 1), "
        "controller_endpoint TEXT NOT NULL CHECK (length(trim(controller_endpoint)) > 0), "
        "host_endpoint TEXT NOT NULL CHECK (length(trim(host_endpoint)) > 0), "
        "protection_version INTEGER NOT NULL CHECK (protection_version > 0), "
        "protected_host_token BLOB NOT NULL CHECK (length(protected_host_token) >= 2), "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')))"}},
      {"数据库迁移: v6 -> v7（长期访问密码密文）",
       {"CREATE TABLE IF NOT EXISTS remote_access_password ("
        "id INTEGER PRIMARY KEY CHECK (id = 1), "
        "protection_version INTEGER NOT NULL CHECK (protection_version > 0), "
        "protected_secret BLOB NOT NULL CHECK (length(protected_secret) >= 2), "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')))"}},
      {"数据库迁移: v7 -> v8（常用连接设备）",
       {"CREATE TABLE IF NOT EXISTS favorite_devices ("
        "device_code TEXT PRIMARY KEY CHECK (length(device_code) = 9), "
        "display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0), "
        "platform TEXT NOT NULL DEFAULT '未知平台', "
        "created_at INTEGER NOT NULL CHECK (created_at >= 0), "
        "last_used_at INTEGER CHECK (last_used_at IS NULL OR last_used_at >= 0), "
        "protected_password BLOB, "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')))",
        "CREATE INDEX IF NOT EXISTS idx_favorite_devices_last_used "
        "ON favorite_devices (last_used_at DESC, created_at DESC)"}},
      {"数据库迁移: v8 -> v9（会话记录设备码）",
       {"ALTER TABLE remote_session_records ADD COLUMN device_code TEXT;"},
       "remote_session_records",
       "device_code"},
      {"数据库迁移: v9 -> v10（设备码对应的设备身份）",
       {"CREATE TABLE IF NOT EXISTS peer_identities ("
        "peer_role TEXT NOT NULL CHECK (peer_role IN ('host', 'controller')), "
        "device_code TEXT NOT NULL CHECK (length(device_code) = 9), "
        "device_id TEXT NOT NULL CHECK (length(trim(device_id)) > 0), "
        "first_seen_ms INTEGER NOT NULL CHECK (first_seen_ms >= 0), "
        "last_seen_ms INTEGER NOT NULL CHECK (last_seen_ms >= first_seen_ms), "
        "PRIMARY KEY (peer_role, device_code))"}},
      {"数据库迁移: v10 -> v11（访问密码错误计数）",
       {"CREATE TABLE IF NOT EXISTS host_proof_failures ("
        "id INTEGER PRIMARY KEY CHECK (id = 1), "
        "weight INTEGER NOT NULL CHECK (weight >= 0), "
        "pauses INTEGER NOT NULL CHECK (pauses >= 0), "
        "paused_until INTEGER NOT NULL CHECK (paused_until >= 0), "
        "wrong_proofs INTEGER NOT NULL CHECK (wrong_proofs >= 0), "
        "last_failure_at INTEGER NOT NULL CHECK (last_failure_at >= 0), "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')))"}},
      {"数据库迁移: v11 -> v12（未完成验证的连接请求计数）",
       {"ALTER TABLE host_proof_failures ADD COLUMN unfinished_starts INTEGER NOT NULL DEFAULT 0 "
        "CHECK (unfinished_starts >= 0);"},
       "host_proof_failures",
       "unfinished_starts"},
  }};
  return kSteps;
}

// Names of the table's columns, read in full before anything else runs.
std::expected<std::vector<std::string>, AppError> column_names(Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("PRAGMA table_info(" + table + ")");  // a fixed table name of ours
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(row.error()));
    if (!*row) break;
    // table_info puts the column's position in result column 0 and its name in column 1.
    names.push_back(stmt->column_text(1).value_or(""));
  }
  return names;
}

// Applies one step and records target as the new version, both or neither. The lambda gathers
// every failure of the work in one place, so there is a single ROLLBACK for all of them.
std::expected<void, AppError> run_step(Connection& conn, const Step& step, std::int32_t target) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, before the columns
  // are inspected, and cannot alter the schema between that look and the ALTER TABLE.
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(AppError::database(r.error()));
  auto body = [&]() -> std::expected<void, AppError> {
    bool skip = false;
    if (step.added_column != nullptr) {
      auto names = column_names(conn, step.altered_table);
      if (!names) return std::unexpected(names.error());
      // The comparison is exact although SQLite ignores case in column names, so added_column must
      // be spelled as the table has it.
      for (const auto& n : *names) skip = skip || n == step.added_column;
    }
    if (!skip) {
      for (const char* sql : step.statements) {
        if (auto r = conn.execute(sql); !r) return std::unexpected(AppError::database(r.error()));
      }
    }
    // Also reached when the statements were skipped; otherwise the version would stay put and
    // run_migrations would pick the same step again without end.
    return write_schema_version(conn, target);
  };
  auto result = body();
  if (!result) {
    (void)conn.execute("ROLLBACK");
    // The step's own error is the one reported; the outcome of the ROLLBACK is dropped so that it
    // cannot hide the cause.
    return result;
  }
  // A COMMIT that fails, on a busy database for instance, can leave the transaction open, so it is
  // rolled back before the connection is used again.
  if (auto r = conn.execute("COMMIT"); !r) {
    (void)conn.execute("ROLLBACK");
    return std::unexpected(AppError::database(r.error()));
  }
  return {};
}

}  // namespace

// A database that never had a version set answers 0, which is why a new file starts at the first
// step.
std::expected<std::int32_t, AppError> read_schema_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(AppError::database(row.error()));
  if (!*row) return std::unexpected(AppError::database({1, "PRAGMA user_version returned no row"}));
  const std::int64_t v = stmt->column_int64(0);
  // Checked on the 64-bit value, before the cast below could change the number.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(AppError::database({1, "user_version out of range"}));
  return static_cast<std::int32_t>(v);
}

// Takes part in the caller's transaction: user_version is stored in the database header, so a
// ROLLBACK undoes it along with the tables.
std::expected<void, AppError> write_schema_version(Connection& conn, std::int32_t version) {
  // A pragma value cannot be bound; the text is only ever a formatted integer.
  if (auto r = conn.execute("PRAGMA user_version = " + std::to_string(version)); !r)
    return std::unexpected(AppError::database(r.error()));
  return {};
}

// Walks the chain one version at a time. From version 10 it runs steps()[10] and steps()[11], then
// stops at 12; a file already at 12 runs nothing and only logs.
std::expected<void, AppError> run_migrations(Connection& conn) {
  const auto log = support::logger(kTarget);
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(version.error());
  // A file from a newer build is refused untouched. The loop below tests for inequality, so
  // without this check a version 13 would index past the table.
  if (*version > LATEST_SCHEMA_VERSION) {
    return std::unexpected(AppError::custom("数据库版本(" + std::to_string(*version) + ")高于应用支持的版本(" +
                                            std::to_string(LATEST_SCHEMA_VERSION) + "), 请升级应用"));
  }
  while (*version != LATEST_SCHEMA_VERSION) {
    // Must come before the cast: -1 as std::size_t would be a huge index.
    if (*version < 0) return std::unexpected(AppError::custom("未知的数据库版本: " + std::to_string(*version)));
    const Step& step = steps()[static_cast<std::size_t>(*version)];
    log->info("{}", step.log_text);
    if (auto r = run_step(conn, step, *version + 1); !r) return std::unexpected(r.error());
    // Read back instead of counted up, so the next step is chosen by what the file really holds.
    version = read_schema_version(conn);
    if (!version) return std::unexpected(version.error());
  }
  log->info("数据库迁移完成, 当前版本: {}", *version);
  return {};
}

std::expected<OpenedDatabase, AppError> open_database_in(const std::filesystem::path& data_dir) {
  // An absolute path never reads as a "file:" URI.
  if (!data_dir.is_absolute())
    return std::unexpected(AppError::invalid_input("数据目录必须是绝对路径: " + data_dir.string()));
  // The folder comes first, as the files made private below lie inside it.
  if (auto r = platform::open_private_dir(data_dir); !r) return std::unexpected(AppError::io(r.error()));
  const auto path = data_dir / "app.db";
  // The database opens a file that is already private; its journal files take the database's
  // mode, and those left by an older build are set to it too.
  if (auto r = platform::make_private_file(path); !r) return std::unexpected(AppError::io(r.error()));
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto r = platform::make_private_file(path.string() + suffix, false); !r)
      return std::unexpected(AppError::io(r.error()));
  }
  auto conn = Connection::open(path.string(), {.create = true, .uri = true});
  if (!conn) return std::unexpected(AppError::database(conn.error()));
  // Set before the journal mode changes, because that change can meet a lock held by another
  // connection and should wait for it rather than fail at once.
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(AppError::database(r.error()));
  // The answer (the mode in force) is not read: opening goes on whatever it is.
  if (auto r = conn->execute("PRAGMA journal_mode = WAL"); !r) return std::unexpected(AppError::database(r.error()));
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(AppError::database(r.error()));
  // A failed migration fails the opening, so a returned connection is at the latest schema
  // version.
  if (auto r = run_migrations(*conn); !r) return std::unexpected(r.error());
  return OpenedDatabase{std::move(*conn), path};
}

std::expected<OpenedDatabase, AppError> open_database(const platform::Folders& folders) {
  auto dir = folders.app_data_dir();
  // Only the message of the folder error is carried on, wrapped as a custom error.
  if (!dir) return std::unexpected(AppError::custom(dir.error().message));
  return open_database_in(*dir);
}

}  // namespace velmar::database
