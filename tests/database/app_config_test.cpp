/*
 * Checks reading, upserting, listing and soft-deleting key-value settings on a database opened
 * fresh in a temporary directory. The tests lean on the settings theme, language and
 * sidebar_collapsed, which are there as soon as the database is opened. A deletion marks the row
 * through deleted_at, so reads and lists skip it while plain SQL still finds it, and an upsert
 * brings it back. The last tests break the statements and then the lock, to show that such
 * failures come back as errors and not as absent values.
 */
#include "database/app_config.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.hpp"

namespace velmar::database {
namespace {

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database_in(dir_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = std::make_unique<Database>(std::move(opened->connection));
  }
  std::string column(const std::string& sql) {
    auto conn = db_->lock();
    auto stmt = (*conn)->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<none>";
    return stmt->column_text(0).value_or("<null>");
  }
  // Members are destroyed in reverse order, so the connection closes before its directory is
  // removed. Keep this one first.
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(AppConfigTest, ReadsOnlyLiveValues) {
  EXPECT_EQ(read_app_config_value(*db_, "theme").value(), "light");
  EXPECT_EQ(read_app_config_value(*db_, "never").value(), std::nullopt);
  EXPECT_TRUE(soft_delete_app_config(*db_, "theme").value());
  // Deleting a key that is already deleted, or was never there, succeeds with false; it is not an
  // error.
  EXPECT_FALSE(soft_delete_app_config(*db_, "theme").value());
  EXPECT_FALSE(soft_delete_app_config(*db_, "never").value());
  EXPECT_EQ(read_app_config_value(*db_, "theme").value(), std::nullopt);
  EXPECT_EQ(column("SELECT count(*) FROM app_config WHERE key = 'theme'"), "1");  // the row stays
}

TEST_F(AppConfigTest, UpsertRevivesADeletedKeyAndKeepsItsCreationTime) {
  {
    // Both times are set far back, so a new updated_at differs even when the test runs within one
    // second. The block gives up the lock before the calls below need it.
    auto conn = db_->lock();
    ASSERT_TRUE(
        (*conn)->execute("UPDATE app_config SET created_at = '2000-01-01 00:00:00', updated_at = "
                         "'2000-01-01 00:00:00' WHERE key = 'language'"));
  }
  ASSERT_TRUE(soft_delete_app_config(*db_, "language").value());
  ASSERT_TRUE(upsert_app_config(*db_, "language", "en-US").has_value());
  EXPECT_EQ(read_app_config_value(*db_, "language").value(), "en-US");
  EXPECT_EQ(column("SELECT created_at FROM app_config WHERE key = 'language'"), "2000-01-01 00:00:00");
  EXPECT_NE(column("SELECT updated_at FROM app_config WHERE key = 'language'"), "2000-01-01 00:00:00");
  // ifnull turns a NULL deleted_at into 'live', so this proves that the upsert cleared the
  // deletion mark.
  EXPECT_EQ(column("SELECT ifnull(deleted_at, 'live') FROM app_config WHERE key = 'language'"), "live");
  ASSERT_TRUE(upsert_app_config(*db_, "language", "en-US").has_value());
  EXPECT_EQ(column("SELECT count(*) FROM app_config WHERE key = 'language'"), "1");
}

TEST_F(AppConfigTest, ListsLiveSettingsInByteOrder) {
  ASSERT_TRUE(upsert_app_config(*db_, "remote.device_id", "ed25519-sha256:x").has_value());
  ASSERT_TRUE(upsert_app_config(*db_, "Theme", "T").has_value());
  ASSERT_TRUE(upsert_app_config(*db_, "", "empty key is stored").has_value());
  ASSERT_TRUE(soft_delete_app_config(*db_, "sidebar_collapsed").value());
  // Uppercase T (0x54) sorts before lowercase l (0x6C), so "Theme" comes ahead of "language" and
  // is a different key from "theme". The deleted sidebar_collapsed is absent.
  const std::vector<AppConfig> expected = {{"", "empty key is stored"},
                                           {"Theme", "T"},
                                           {"language", "zh-CN"},
                                           {"remote.device_id", "ed25519-sha256:x"},
                                           {"theme", "light"}};
  EXPECT_EQ(list_app_config(*db_).value(), expected);
}

TEST_F(AppConfigTest, ListOfNoLiveRowsIsEmpty) {
  for (const char* k : {"theme", "language", "sidebar_collapsed"}) ASSERT_TRUE(soft_delete_app_config(*db_, k));
  EXPECT_TRUE(list_app_config(*db_).value().empty());
}

TEST_F(AppConfigTest, BrokenDatabaseIsADatabaseErrorNotAMissingValue) {
  // Every statement now prepares fine and is interrupted at its first step.
  {
    auto conn = db_->lock();
    // SQLite calls the handler after about one virtual machine instruction, and its nonzero result
    // interrupts the running statement.
    sqlite3_progress_handler((*conn)->raw(), 1, [](void*) { return 1; }, nullptr);
  }
  auto read = read_app_config_value(*db_, "theme");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), database::AppError::Kind::Database);
  EXPECT_EQ(list_app_config(*db_).error().kind(), database::AppError::Kind::Database);
  EXPECT_EQ(upsert_app_config(*db_, "k", "v").error().kind(), database::AppError::Kind::Database);
}

TEST_F(AppConfigTest, PoisonedLockFailsEveryOperation) {
  // The connection itself still works; the refused lock is what fails these calls, with a Custom
  // error and not a Database one.
  db_->poison_for_test();
  EXPECT_EQ(display_message(read_app_config_value(*db_, "theme").error()), "poisoned lock: another task failed inside");
  EXPECT_EQ(upsert_app_config(*db_, "k", "v").error().code(), "INTERNAL");
  EXPECT_EQ(list_app_config(*db_).error().kind(), database::AppError::Kind::Custom);
  EXPECT_EQ(soft_delete_app_config(*db_, "k").error().kind(), database::AppError::Kind::Custom);
}

}  // namespace
}  // namespace velmar::database
