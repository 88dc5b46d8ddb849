/*
 * Tests loading or creating the device identity against a real database in a temporary directory.
 * Each start() stands for one program start on the same database, key files, environment and
 * clock: the first writes an identity row and a pointer to it in app_config, and later ones follow
 * the pointer. The tests then change the row, the pointer, the protector or the clock and start
 * again, checking the exact error and that no unwanted row was written. Rows are changed and read
 * with plain SQL through exec and scalar.
 */
#include "remote_control/identity/device_identity.hpp"

#include <gtest/gtest.h>

#include "database/app_config.hpp"
#include "domain/device_code.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::remote_control {
namespace {

using database::AppError;

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so db_ is not used while it is
  // null.
  void SetUp() override {
    auto opened = database::open_database_in(tmp_.path() / "data");
    ASSERT_TRUE(opened.has_value());
    db_ = std::make_unique<database::Database>(std::move(opened->connection));
  }
  // Hands out raw pointers to fixture members, so the result must not outlive the fixture. Another
  // protector can be given to act as a different user.
  DeviceIdentitySources sources(const platform::SecretProtector* protector = nullptr) {
    DeviceIdentitySources s;
    s.protector = protector ? protector : protector_.get();
    s.environment = &env_;
    s.clock = &clock_;
    // With the system host name switched off, the display name depends on env_ and not on the
    // machine that runs the tests.
    s.use_system_host_name = false;
    return s;
  }
  std::expected<DeviceIdentity, AppError> start() { return load_or_create_device_identity(*db_, sources()); }
  void exec(const std::string& sql) {
    // The lock is released when the helper returns, so a following start() can take the database.
    // A failed ASSERT leaves just this helper, and the test goes on.
    auto conn = db_->lock();
    ASSERT_TRUE((*conn)->execute(sql)) << sql;
  }
  std::string scalar(const std::string& sql) {
    auto conn = db_->lock();
    auto stmt = (*conn)->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<none>";
    if (stmt->column_is_null(0)) return "<null>";
    return stmt->column_text(0).value_or("<null>");
  }
  static void expect_error(const std::expected<DeviceIdentity, AppError>& r, AppError::Kind kind,
                           const std::string& text) {
    // Leaves before error() is read on a result that holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().payload_text(), text);
  }

  // Declared first and so destroyed last: the database is closed before its directory is removed.
  testing::TempDir tmp_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<platform::SecretProtector> protector_ = platform::make_key_file_secret_protector(tmp_ / "keys");
  // The padding of spaces and a tab must be trimmed from the stored display name.
  support::MapEnvironment env_{{"COMPUTERNAME", "  办公室电脑 \t"}};
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'700'000'000);
};

TEST_F(DeviceIdentityTest, FirstStartCreatesOneRowAndPointerAndLaterStartsLoadIt) {
  const auto first = start().value();
  // The prefix takes 15 characters and leaves 43, the length of 32 bytes in base64 without
  // padding.
  EXPECT_EQ(first.device_id.size(), 58u);
  EXPECT_EQ(first.device_id.rfind("ed25519-sha256:", 0), 0u);
  EXPECT_EQ(first.platform, "linux");
  EXPECT_EQ(first.display_name, "办公室电脑");
  EXPECT_EQ(first.protected_private_key.at(0), 0x01);
  EXPECT_EQ(scalar("SELECT count(*) FROM device_identity"), "1");
  // In SQL, joining with NULL gives NULL, so one missing column would turn the whole answer into
  // <null>.
  EXPECT_EQ(scalar("SELECT platform || '|' || protection_version || '|' || created_at || '|' || updated_at || '|' || "
                   "hex(substr(protected_private_key, 1, 1)) FROM device_identity"),
            "linux|1|1700000000|1700000000|01");
  EXPECT_EQ(database::read_app_config_value(*db_, "remote.device_id").value(), first.device_id);
  EXPECT_TRUE(load_device_signing_key(*protector_, first));
  EXPECT_EQ(domain::derive_device_code(first.device_id).value().size(), 9u);

  // A later start with a renamed computer loads the stored identity and writes nothing.
  env_.set("COMPUTERNAME", "renamed");
  // An hour later, a rewritten updated_at would read 1700003600, so the unchanged value below
  // proves that nothing was stored.
  clock_.advance(std::chrono::hours(1));
  const auto second = start().value();
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(second.display_name, "办公室电脑");
  EXPECT_EQ(second.protected_private_key, first.protected_private_key);
  EXPECT_EQ(scalar("SELECT count(*) FROM device_identity"), "1");
  EXPECT_EQ(scalar("SELECT updated_at FROM device_identity"), "1700000000");
}

// The trimmed COMPUTERNAME comes first, and the host name is used when that is unset or blank. A
// name that is present but not acceptable, such as one with a tab inside, goes straight to the
// fixed text even though a host name is there.
TEST(DeviceIdentityName, DisplayNameChoice) {
  struct Case {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
    std::string expected;
  };
  const Case cases[] = {
      {" desk ", "host", "desk"},
      {std::nullopt, "workstation", "workstation"},
      {"   ", "workstation", "workstation"},
      {std::nullopt, std::nullopt, "此电脑"},
      {"\xff", std::nullopt, "此电脑"},
      {std::string(257, 'n'), "host", "此电脑"},  // would never be accepted as display text
      {"a\tb", "host", "此电脑"},
      {std::string(256, 'n'), "host", std::string(256, 'n')},
  };
  for (const auto& c : cases) {
    support::MapEnvironment env;
    // Set only when given, because an unset variable and a blank one are separate cases.
    if (c.computer_name) env.set("COMPUTERNAME", *c.computer_name);
    EXPECT_EQ(default_display_name(env, c.host_name), c.expected) << c.computer_name.value_or("<unset>");
  }
}

TEST_F(DeviceIdentityTest, PointerWithoutRowIsNotFoundAndCreatesNothing) {
  const auto first = start().value();
  // The pointer stays in app_config. Starting must then fail, since a new identity would silently
  // give the device another id.
  exec("DELETE FROM device_identity");
  expect_error(start(), AppError::Kind::NotFound, "设备身份记录");
  EXPECT_EQ(scalar("SELECT count(*) FROM device_identity"), "0");

  // A blank pointer is reported as an empty id and not as a missing row.
  ASSERT_TRUE(database::upsert_app_config(*db_, "remote.device_id", "  "));
  expect_error(start(), AppError::Kind::InvalidInput, "设备 ID 不能为空");
}

TEST_F(DeviceIdentityTest, FailedPointerWriteLeavesNeitherRow) {
  // The trigger makes the pointer insert fail inside the first start. The identity row must vanish
  // with it, or a row without a pointer would remain and the next start would add a second one.
  exec(
      "CREATE TRIGGER refuse_pointer BEFORE INSERT ON app_config WHEN NEW.key = 'remote.device_id' "
      "BEGIN SELECT RAISE(ABORT, 'pointer refused'); END");
  auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(scalar("SELECT count(*) FROM device_identity"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM app_config WHERE key = 'remote.device_id'"), "0");
  exec("DROP TRIGGER refuse_pointer");
  EXPECT_TRUE(start());  // again a first start
  EXPECT_EQ(scalar("SELECT count(*) FROM device_identity"), "1");
}

TEST_F(DeviceIdentityTest, DamagedRowsStopTheStart) {
  const auto identity = start().value();
  // Another device's sealed key under this device id.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  // Sealed with the same protector, so decryption succeeds and the mismatch shows up only when the
  // key is compared with the device id.
  const auto foreign_envelope = domain::build_private_key_envelope(*protector_, seed).value();
  std::string foreign_hex;
  // Writes two hex digits per byte for the SQL blob literal, high half first: 0x3F becomes 3F.
  for (auto b : foreign_envelope) {
    static const char* digits = "0123456789ABCDEF";
    foreign_hex += digits[b >> 4];
    foreign_hex += digits[b & 15];
  }

  struct Case {
    std::string update;
    AppError::Kind kind;
    std::string text;
  };
  // Each case breaks one column, and the expected text shows which check caught it. Version 2 is a
  // mismatch, while 256, one more than a byte can hold, gets a different message.
  const Case cases[] = {
      {"protection_version = 2", AppError::Kind::InvalidInput, "设备身份记录无效: 设备身份保护格式版本不匹配"},
      {"protection_version = 256", AppError::Kind::InvalidInput, "设备身份保护格式版本无效"},
      {"updated_at = created_at - 1", AppError::Kind::InvalidInput, "设备身份记录无效: 设备身份创建/更新时间无效"},
      {"created_at = -1", AppError::Kind::InvalidInput, "created_at 不能为负数"},
      {"platform = '  '", AppError::Kind::InvalidInput, "设备身份记录无效: 平台不能为空"},
      {"protected_private_key = X'0201'", AppError::Kind::InvalidInput, "设备私钥密文无效: 受保护密文格式或版本无效"},
      {"protected_private_key = X'" + foreign_hex + "'", AppError::Kind::InvalidInput,
       "设备身份恢复失败: 设备签名密钥无效: 设备公钥指纹不匹配"},
      {"created_at = 'text'", AppError::Kind::Database, "device_identity.created_at 的类型不符"},
  };
  // Without this, the table's own CHECK rules could refuse the damaged values before the loader
  // ever sees them.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("CREATE TABLE saved AS SELECT * FROM device_identity");
  for (const auto& c : cases) {
    exec("UPDATE device_identity SET " + c.update);
    expect_error(start(), c.kind, c.text);
    // Replacing the whole row from the copy undoes any of the updates. The device id is the same,
    // so the pointer still fits.
    exec("DELETE FROM device_identity");
    exec("INSERT INTO device_identity SELECT * FROM saved");
  }
  EXPECT_EQ(start().value().device_id, identity.device_id);  // equal times load

  // A database whose key was sealed by another user.
  auto other = platform::make_key_file_secret_protector(tmp_ / "other-user");
  // Sealing one byte first shows that this protector works by itself, so the error below comes
  // from the foreign key.
  ASSERT_TRUE(other->protect(std::vector<std::uint8_t>{1}));
  expect_error(load_or_create_device_identity(*db_, sources(other.get())), AppError::Kind::InvalidInput,
               "设备身份恢复失败: 设备私钥保护失败: 本用户密封密钥解密失败");
}

TEST_F(DeviceIdentityTest, SoftDeletedPointerMakesANewIdentity) {
  const auto first = start().value();
  // A soft-deleted pointer counts as no pointer, unlike one whose row is missing. The old identity
  // row is kept, hence two rows at the end.
  ASSERT_TRUE(database::soft_delete_app_config(*db_, "remote.device_id").value());
  const auto second = start().value();
  EXPECT_NE(second.device_id, first.device_id);
  EXPECT_NE(domain::derive_device_code(second.device_id).value(), domain::derive_device_code(first.device_id).value());
  EXPECT_EQ(database::read_app_config_value(*db_, "remote.device_id").value(), second.device_id);
  EXPECT_EQ(scalar("SELECT count(*) FROM device_identity"), "2");
}

TEST_F(DeviceIdentityTest, ClockBeforeTheEpochStopsTheStart) {
  // The identity already exists, so the error below shows that the clock is checked on a plain
  // load too.
  ASSERT_TRUE(start());
  clock_.set(std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Custom);
  EXPECT_EQ(r.error().payload_text().rfind("系统时钟无效: ", 0), 0u);
}

}  // namespace
}  // namespace velmar::remote_control
