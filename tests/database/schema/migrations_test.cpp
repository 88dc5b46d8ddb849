#include "database/schema/migrations.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/log.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::database {
namespace {

// Log target of the migration lines; asking the capture for this target keeps other log output out
// of the exact comparisons.
constexpr const char* kTarget = "velmar_lib::database::schema";

// Element n is the step that leaves version n, so a file at version 4 should log from index 4, "v4
// -> v5", onward. A new step needs a line here and a new value wherever the tests write 12 or 13.
const std::vector<std::string> kAllStepLines = {
    "数据库迁移: v0 -> v1",
    "数据库迁移: v1 -> v2（软删除支持）",
    "数据库迁移: v2 -> v3（可信设备）",
    "数据库迁移: v3 -> v4（设备身份密文）",
    "数据库迁移: v4 -> v5（远程会话记录）",
    "数据库迁移: v5 -> v6（远程服务安全配置）",
    "数据库迁移: v6 -> v7（长期访问密码密文）",
    "数据库迁移: v7 -> v8（常用连接设备）",
    "数据库迁移: v8 -> v9（会话记录设备码）",
    "数据库迁移: v9 -> v10（设备码对应的设备身份）",
    "数据库迁移: v10 -> v11（访问密码错误计数）",
    "数据库迁移: v11 -> v12（未完成验证的连接请求计数）",
};

// Raw access to a file, as an older build or a fixture would leave it.
Connection raw(const std::filesystem::path& file) {
  // SQLite creates a missing file but not a missing folder, so tests create data_ before calling
  // this.
  return std::move(Connection::open(file.string(), {.create = true, .uri = false}).value());
}

// The SQL may hold several statements. ASSERT_TRUE returns from this helper only, so after a
// failure the calling test is marked failed but keeps running.
void exec(Connection& c, const std::string& sql) { ASSERT_TRUE(c.execute(sql).has_value()) << sql; }

std::string query_text(Connection& c, const std::string& sql) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt || !stmt->step().value_or(false)) return "<none>";
  return stmt->column_text(0).value_or("<null>");
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  // In table_info rows, column 1 is the name and column 2 the declared type. They come in table
  // order, so callers also check positions; an unknown table gives an empty list.
  auto stmt = c.prepare("PRAGMA table_info(" + table + ")");
  std::vector<std::string> out;
  while (stmt->step().value_or(false)) out.push_back(*stmt->column_text(1) + " " + *stmt->column_text(2));
  return out;
}

// The schema of version 4, as the old chain left it.
void make_v4_fixture(const std::filesystem::path& file) {
  auto c = raw(file);
  // The theme is 'dark' where a fresh file gets 'light', so seeding that overwrote existing values
  // would show. The last statement makes the opener start at step 4 -> 5.
  exec(c,
       "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
       "(datetime('now', 'localtime')), updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')), deleted_at "
       "TEXT DEFAULT NULL);"
       "INSERT INTO app_config (key, value) VALUES ('theme', 'dark');"
       "CREATE TABLE trusted_devices (peer_device_id TEXT PRIMARY KEY, capabilities_json TEXT NOT NULL, created_at "
       "INTEGER NOT NULL, last_used_at INTEGER, revoked_at INTEGER, authorization_version INTEGER NOT NULL, "
       "updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')));"
       "CREATE TABLE device_identity (device_id TEXT PRIMARY KEY, platform TEXT NOT NULL, display_name TEXT NOT NULL, "
       "protection_version INTEGER NOT NULL, protected_private_key BLOB NOT NULL, created_at INTEGER NOT NULL, "
       "updated_at INTEGER NOT NULL);"
       "PRAGMA user_version = 4;");
}

// The leading :: is required: within velmar, plain testing finds velmar::testing, as the dir_
// member does.
class MigrationsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Only a path: nothing creates the folder here, so a test can leave that to open_database_in.
  // dir_ has to be declared first because this initializer uses it.
  std::filesystem::path data_ = dir_ / "data" / "com.lunder.velmar";
  std::filesystem::path file_ = data_ / "app.db";
  support::ScopedLogCapture logs_;
};

TEST_F(MigrationsTest, FreshFolderGetsTheWholeSchemaInWalMode) {
  auto opened = open_database_in(data_);
  ASSERT_TRUE(opened.has_value()) << display_message(opened.error());
  EXPECT_EQ(opened->path, file_);
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto expected_lines = kAllStepLines;
  expected_lines.push_back("数据库迁移完成, 当前版本: 12");
  EXPECT_EQ(logs_.sink().texts(kTarget), expected_lines);

  auto& c = opened->connection;
  EXPECT_EQ(read_schema_version(c).value(), 12);
  EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
  // The inner ORDER BY fixes the row order, so the joined text can be compared. Rows whose
  // deleted_at is NULL print as live.
  EXPECT_EQ(query_text(c,
                       "SELECT group_concat(key || '=' || value || ':' || ifnull(deleted_at, 'live'), ',') FROM "
                       "(SELECT * FROM app_config ORDER BY key)"),
            "language=zh-CN:live,sidebar_collapsed=false:live,theme=light:live");
  // Lists tables and indexes together, leaving out SQLite's own objects, whose names begin with
  // sqlite_.
  EXPECT_EQ(query_text(c,
                       "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                       "'sqlite_%' ORDER BY name)"),
            "app_config,device_identity,favorite_devices,host_proof_failures,idx_favorite_devices_last_used,"
            "idx_remote_session_records_started_at,idx_trusted_devices_active_last_used,peer_identities,remote_access_"
            "password,"
            "remote_service_config,remote_session_records,trusted_devices");
  EXPECT_EQ(columns(c, "app_config"), (std::vector<std::string>{"key TEXT", "value TEXT", "created_at TEXT",
                                                                "updated_at TEXT", "deleted_at TEXT"}));
  EXPECT_EQ(columns(c, "remote_session_records"),
            (std::vector<std::string>{"id INTEGER", "session_id TEXT", "role TEXT", "mode TEXT", "phase TEXT",
                                      "result TEXT", "device_code TEXT", "device_name TEXT", "platform TEXT",
                                      "started_at_ms INTEGER", "ended_at_ms INTEGER", "duration_ms INTEGER"}));
  EXPECT_EQ(columns(c, "favorite_devices"),
            (std::vector<std::string>{"device_code TEXT", "display_name TEXT", "platform TEXT", "created_at INTEGER",
                                      "last_used_at INTEGER", "protected_password BLOB", "updated_at TEXT"}));
  EXPECT_EQ(columns(c, "host_proof_failures"),
            (std::vector<std::string>{"id INTEGER", "weight INTEGER", "pauses INTEGER", "paused_until INTEGER",
                                      "wrong_proofs INTEGER", "last_failure_at INTEGER", "updated_at TEXT",
                                      "unfinished_starts INTEGER"}));
  // Constraints are enforced as declared.
  EXPECT_FALSE(
      c.execute("INSERT INTO host_proof_failures (id, weight, pauses, paused_until, wrong_proofs, last_failure_at) "
                "VALUES (2, 0, 0, 0, 0, 0)"));
  // Differs from the accepted insert below only in its code, '123' against '123456789', so the
  // code is what gets it refused.
  EXPECT_FALSE(
      c.execute("INSERT INTO favorite_devices (device_code, display_name, created_at) VALUES ('123', 'x', 0)"));
  // A revoked row may not keep capabilities: revoked_at is 5 while the list still holds
  // view_screen.
  EXPECT_FALSE(
      c.execute("INSERT INTO trusted_devices (peer_device_id, capabilities_json, created_at, revoked_at, "
                "authorization_version) VALUES ('p', '[\"view_screen\"]', 0, 5, 1)"));
  // Leaves platform out, so the next check reads the column's default from the only row in the
  // table.
  EXPECT_TRUE(
      c.execute("INSERT INTO favorite_devices (device_code, display_name, created_at) VALUES ('123456789', "
                "'x', 0)"));
  EXPECT_EQ(query_text(c, "SELECT platform FROM favorite_devices"), "未知平台");
}

TEST_F(MigrationsTest, AnOpenDataFolderAndOpenDatabaseFilesComeOutPrivate) {
  // lstat reports on the entry itself instead of following a symbolic link. On failure the result
  // lies above the 07777 mask, so an absent file cannot match an expected mode.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01'000'000u;
  };
  // A folder an older build or the user's tools left open, empty or with open files in it.
  for (const bool files_present : {false, true}) {
    // Without this the second round would find the database that the first round created.
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    // chmod sets the exact bits, whereas a mode given at creation would be filtered by the umask.
    ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
    if (files_present) {
      // The temporary connection closes at the end of this statement, so no handle is open when
      // the modes are changed.
      raw(file_);
      for (const auto& f : {file_, std::filesystem::path(file_.string() + "-wal")}) {
        // Creates an empty file where the closed connection left none, so chmod has a target.
        if (!std::filesystem::exists(f)) std::ofstream{f};
        ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
      }
    }
    auto opened = open_database_in(data_);
    ASSERT_TRUE(opened.has_value()) << display_message(opened.error());
    EXPECT_EQ(mode_of(data_), 0700u) << files_present;
    // The connection is open in WAL mode, so its journal files are there.
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) EXPECT_EQ(mode_of(data_ / name), 0600u) << name;
  }
}

TEST_F(MigrationsTest, CurrentFileRunsNoStep) {
  ASSERT_TRUE(open_database_in(data_).has_value());
  // Drops the lines of the first open, which ran the whole chain; what follows belongs to the
  // second open alone.
  logs_.sink().clear();
  ASSERT_TRUE(open_database_in(data_).has_value());
  EXPECT_EQ(logs_.sink().texts(kTarget), std::vector<std::string>{"数据库迁移完成, 当前版本: 12"});
}

TEST_F(MigrationsTest, VersionFourFileMigratesAndKeepsSeedValues) {
  std::filesystem::create_directories(data_);
  make_v4_fixture(file_);
  auto opened = open_database_in(data_);
  ASSERT_TRUE(opened.has_value()) << display_message(opened.error());
  // Skips the four steps up to version 4, leaving eight step lines before the closing one.
  std::vector<std::string> expected(kAllStepLines.begin() + 4, kAllStepLines.end());
  expected.push_back("数据库迁移完成, 当前版本: 12");
  EXPECT_EQ(logs_.sink().texts(kTarget), expected);
  EXPECT_EQ(query_text(opened->connection, "SELECT value FROM app_config WHERE key = 'theme'"), "dark");
  // Step 4 -> 5 already creates device_code at index 6, so step 8 -> 9, which also ran, has to
  // accept a column that exists.
  EXPECT_EQ(columns(opened->connection, "remote_session_records")[6], "device_code TEXT");
}

TEST_F(MigrationsTest, VersionEightWithoutDeviceCodeGainsTheColumnLast) {
  std::filesystem::create_directories(data_);
  make_v4_fixture(file_);
  {
    auto c = raw(file_);
    // The same table without device_code. Raising the version from 4 to 8 keeps step 4 -> 5 from
    // running, so the column can only come from step 8 -> 9.
    exec(c,
         "CREATE TABLE remote_session_records (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, role "
         "TEXT NOT NULL, mode TEXT NOT NULL, phase TEXT NOT NULL, result TEXT NOT NULL, device_name TEXT NOT NULL, "
         "platform TEXT NOT NULL, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER, duration_ms INTEGER);"
         "PRAGMA user_version = 8;");
  }
  auto opened = open_database_in(data_);
  ASSERT_TRUE(opened.has_value()) << display_message(opened.error());
  // ALTER TABLE appends, so device_code is last here but at index 6 in a fresh file. Queries on
  // this table must name their columns and not rely on position.
  EXPECT_EQ(columns(opened->connection, "remote_session_records").back(), "device_code TEXT");
  EXPECT_EQ(read_schema_version(opened->connection).value(), 12);
}

TEST_F(MigrationsTest, StepCutShortBeforeItsVersionWriteRunsAgain) {
  // An older build added deleted_at and stopped before writing version 2.
  std::filesystem::create_directories(data_);
  {
    auto c = raw(file_);
    // deleted_at is present although the version still says 1. Step 1 -> 2 therefore runs on a
    // table that has its column, and adding it blindly would fail as a duplicate.
    exec(c,
         "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
         "(datetime('now', 'localtime')), updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')));"
         "ALTER TABLE app_config ADD COLUMN deleted_at TEXT DEFAULT NULL;"
         "PRAGMA user_version = 1;");
  }
  auto opened = open_database_in(data_);
  ASSERT_TRUE(opened.has_value()) << display_message(opened.error());
  EXPECT_EQ(read_schema_version(opened->connection).value(), 12);
}

TEST_F(MigrationsTest, FailedStepKeepsItsVersionAndRunsAgainLater) {
  // A view in the way makes step 4 -> 5 fail at its CREATE INDEX (views cannot be indexed).
  std::filesystem::create_directories(data_);
  make_v4_fixture(file_);
  {
    auto c = raw(file_);
    // The block closes the raw connection before the opener runs.
    exec(c, "CREATE VIEW remote_session_records AS SELECT 1");
  }
  auto failed = open_database_in(data_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), database::AppError::Kind::Database);
  {
    auto c = raw(file_);
    // The version moves only when a step succeeds, which is what lets the next open retry from
    // step 4 -> 5 once the view is gone.
    EXPECT_EQ(read_schema_version(c).value(), 4);
    exec(c, "DROP VIEW remote_session_records");
  }
  auto again = open_database_in(data_);
  ASSERT_TRUE(again.has_value()) << display_message(again.error());
  EXPECT_EQ(read_schema_version(again->connection).value(), 12);
}

TEST_F(MigrationsTest, VersionsOutsideTheChainAreRefusedUntouched) {
  // The nearest values outside the chain on either side. Both give a Custom error with its own
  // text, unlike the Database kind of a failed step.
  const std::pair<int, std::string> cases[] = {
      {13, "数据库版本(13)高于应用支持的版本(12), 请升级应用"},
      {-1, "未知的数据库版本: -1"},
  };
  for (const auto& [version, message] : cases) {
    // Each case needs a new file, since the last check expects an empty schema.
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    {
      auto c = raw(file_);
      exec(c, "PRAGMA user_version = " + std::to_string(version));
    }
    auto r = open_database_in(data_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), database::AppError::Kind::Custom);
    EXPECT_EQ(display_message(r.error()), message);
    auto c = raw(file_);
    // An empty schema shows that the version was checked before any table was created.
    EXPECT_EQ(query_text(c, "SELECT count(*) FROM sqlite_master"), "0");
  }
}

// A relative path would depend on the directory the process was started in.
TEST_F(MigrationsTest, RelativeFolderIsRefused) { EXPECT_FALSE(open_database_in("relative/folder").has_value()); }

}  // namespace
}  // namespace velmar::database
