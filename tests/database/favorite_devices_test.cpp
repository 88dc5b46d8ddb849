/*
 * Exercises favourite devices from input rules to stored rows: adding, updating, resolving,
 * listing and deleting them in a real database. A connection code is checked, sealed by a key-file
 * protector and stored as an envelope, and resolving a device opens it again and stamps the time
 * of use. A hand-driven clock makes creation and use times exact, and these times also decide the
 * list's order. The last test damages rows and keys to see which step reports the failure.
 */
#include "database/favorite_devices.hpp"

#include <gtest/gtest.h>

#include "testing/app_db.hpp"

namespace velmar::database {
namespace {

// Needed for characters such as 汉, which takes three bytes in UTF-8 and so cannot be repeated by
// the std::string fill constructor.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class FavoriteDevicesTest : public ::testing::Test {
 protected:
  // Passing a password also sets save_password, without which add ignores the code. A test of the
  // unflagged case has to set access_password itself.
  AddFavoriteDeviceInput add_input(std::string code, std::string name, std::optional<std::string> platform = {},
                                   std::optional<std::string> password = {}) {
    AddFavoriteDeviceInput in;
    in.device_code = std::move(code);
    in.display_name = std::move(name);
    in.platform = std::move(platform);
    if (password) {
      in.access_password = *password;
      in.save_password = true;
    }
    return in;
  }
  std::expected<FavoriteDeviceRow, database::AppError> add(AddFavoriteDeviceInput in) {
    return add_favorite_device(db(), *protector_, in, clock_);
  }
  Database& db() { return *app_.db; }

  // Must stay ahead of protector_, whose initializer builds the key path from app_.dir.
  testing::AppDb app_;
  std::unique_ptr<platform::SecretProtector> protector_ = platform::make_key_file_secret_protector(app_.dir / "keys");
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'700'000'000);
};

TEST_F(FavoriteDevicesTest, InputRules) {
  EXPECT_EQ(parse_favorite_device_code("123 456-789").value(), "123456789");
  // Letters are dropped like spaces and dashes, and what counts is that nine digits remain: 12,
  // 34567 and 89.
  EXPECT_EQ(parse_favorite_device_code("12a34567b89").value(), "123456789");
  EXPECT_EQ(display_message(parse_favorite_device_code("12345678").error()), "参数无效: 设备代码必须是 9 位数字");
  EXPECT_FALSE(parse_favorite_device_code("１２３４５６７８９"));  // full-width digits are not digits here

  EXPECT_EQ(validate_favorite_display_name("  书房  ").value(), "书房");
  // The limit counts characters and not bytes: 64 of these take 192 bytes and still pass.
  EXPECT_TRUE(validate_favorite_display_name(repeat("汉", 64)));
  EXPECT_EQ(display_message(validate_favorite_display_name(repeat("汉", 65)).error()),
            "参数无效: 设备备注名长度必须为 1-64 个字符");
  EXPECT_FALSE(validate_favorite_display_name("   "));

  EXPECT_EQ(favorite_platform(std::nullopt), "未知平台");
  EXPECT_EQ(favorite_platform(std::string("  ")), "未知平台");
  EXPECT_EQ(favorite_platform(std::string(" linux ")), "linux");
  // A platform name that is too long is cut to 32 characters, whereas a display name that is too
  // long is refused.
  EXPECT_EQ(favorite_platform(std::string(40, 'p')), std::string(32, 'p'));

  struct Case {
    std::string code;
    bool storable;
  };
  // A storable code is either exactly six digits or 8 to 64 characters long. Seven digits fit
  // neither form, and a space at either end is refused, not trimmed.
  for (const auto& c : std::vector<Case>{{"012345", true},
                                         {"abcdefgh", true},
                                         {std::string(64, 'a'), true},
                                         {"12345", false},
                                         {"1234567", false},
                                         {"12345a", false},
                                         {"abcdef", false},
                                         {" abcdefgh", false},
                                         {"abcdefgh ", false},
                                         {std::string(65, 'a'), false},
                                         {"", false}}) {
    EXPECT_EQ(is_storable_access_code(c.code), c.storable) << c.code;
  }
}

TEST_F(FavoriteDevicesTest, AddKeepsOnlyTheEnvelopeAndAReAddKeepsCreationTime) {
  auto first = add(add_input("123-456-789", " 书房 ", std::nullopt, "s3cret-code"));
  ASSERT_TRUE(first) << display_message(first.error());
  EXPECT_EQ(first->device_code, "123456789");
  EXPECT_EQ(first->display_name, "书房");
  EXPECT_EQ(first->platform, "未知平台");
  EXPECT_EQ(first->created_at, 1'700'000'000u);
  EXPECT_EQ(first->last_used_at, std::nullopt);
  EXPECT_TRUE(first->protected_password.has_value());
  // The clear code is nowhere in the database file.
  app_.exec("PRAGMA wal_checkpoint(FULL)");
  // The checkpoint above copies the write-ahead log into app.db. Without it the new row could
  // still sit in the log, and the search would prove nothing.
  EXPECT_EQ(testing::read_text_file(app_.dir / "app.db").find("s3cret-code"), std::string::npos);
  // The envelope begins with byte 01. BrokenStoredRowsFailTheList stores one that begins with 02
  // and expects it to be refused.
  EXPECT_EQ(app_.scalar("SELECT hex(substr(protected_password, 1, 1)) FROM favorite_devices"), "01");

  clock_.advance(std::chrono::hours(1));
  // Resolving at 1'700'000'000 + 3600 sets last_used_at to 1'700'003'600. The re-add an hour later
  // must leave both that and the creation time alone.
  ASSERT_TRUE(resolve_favorite_device(db(), *protector_, "123456789", clock_));
  clock_.advance(std::chrono::hours(1));
  auto again = add(add_input("123456789", "卧室", std::string("linux")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display_name, "卧室");
  EXPECT_EQ(again->created_at, 1'700'000'000u);
  EXPECT_EQ(again->last_used_at, 1'700'003'600u);
  EXPECT_FALSE(again->protected_password);  // a re-add without the flag clears the code

  auto bad = add(add_input("123456789", "x", std::nullopt, "12345"));
  EXPECT_EQ(display_message(bad.error()), "参数无效: 要保存的验证码必须是 6 位数字或 8-64 位长期密码");
  auto not_saved = add_input("987654321", "x");
  not_saved.access_password = "a";  // not looked at without the flag
  EXPECT_TRUE(add(std::move(not_saved)));
  // The code rule comes first.
  EXPECT_EQ(display_message(add(add_input("1", "")).error()), "参数无效: 设备代码必须是 9 位数字");
}

TEST_F(FavoriteDevicesTest, UpdateClearsSetsOrKeepsTheCode) {
  ASSERT_TRUE(add(add_input("111111111", "a", std::nullopt, "654321")));
  // With neither a new code nor the clear flag, an update changes the name and leaves the stored
  // envelope as it is. The later inputs are copied from this one and differ by what they set.
  UpdateFavoriteDeviceInput keep;
  keep.device_code = "111111111";
  keep.display_name = "b";
  auto kept = update_favorite_device(db(), *protector_, keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->display_name, "b");
  EXPECT_TRUE(kept->protected_password);

  UpdateFavoriteDeviceInput clear_bad = keep;
  clear_bad.clear_password = true;
  // The code is checked even when it is about to be cleared, so "12" fails the whole update. With
  // a valid code the clear flag wins and nothing is stored.
  clear_bad.access_password = "12";
  EXPECT_EQ(update_favorite_device(db(), *protector_, clear_bad).error().code(), "INVALID_INPUT");
  clear_bad.access_password = "87654321";
  EXPECT_FALSE(update_favorite_device(db(), *protector_, clear_bad)->protected_password);

  UpdateFavoriteDeviceInput set = keep;
  // An update takes a new code without save_password being set, unlike an add.
  set.access_password = "new-password";
  ASSERT_TRUE(update_favorite_device(db(), *protector_, set)->protected_password);
  EXPECT_EQ(std::string(resolve_favorite_device(db(), *protector_, "111111111", clock_)->access_password->view()),
            "new-password");

  UpdateFavoriteDeviceInput missing = keep;
  missing.device_code = "222222222";
  EXPECT_EQ(display_message(update_favorite_device(db(), *protector_, missing).error()), "未找到: 常用设备");
  // An update of an unknown device reports not found and does not insert a row.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM favorite_devices"), "1");
}

TEST_F(FavoriteDevicesTest, ResolveStampsAndMovesTheFavouriteFirst) {
  ASSERT_TRUE(add(add_input("111111111", "old")));
  // The devices are created at seconds 0 and 10 of the test clock and the older one is used at
  // second 20, so its use has to outrank the other's later creation.
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(add(add_input("222222222", "new", std::nullopt, "123456")));
  EXPECT_EQ(list_favorite_devices(db())->front().device_code, "222222222");  // newer created first

  clock_.advance(std::chrono::seconds(10));
  auto resolved = resolve_favorite_device(db(), *protector_, "111 111 111", clock_);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->device_code, "111111111");
  EXPECT_EQ(resolved->display_name, "old");
  // A device saved without a code resolves normally, just with no password.
  EXPECT_FALSE(resolved->access_password.has_value());
  auto list = list_favorite_devices(db()).value();
  EXPECT_EQ(list.front().device_code, "111111111");
  EXPECT_EQ(list.front().last_used_at, 1'700'000'020u);
  EXPECT_EQ(std::string(resolve_favorite_device(db(), *protector_, "222222222", clock_)->access_password->view()),
            "123456");

  EXPECT_EQ(display_message(resolve_favorite_device(db(), *protector_, "333333333", clock_).error()),
            "未找到: 常用设备");
  EXPECT_TRUE(delete_favorite_device(db(), "111111111").value());
  // A second delete reports false, while a malformed code is an error.
  EXPECT_FALSE(delete_favorite_device(db(), "111111111").value());
  EXPECT_EQ(delete_favorite_device(db(), "abc").error().code(), "INVALID_INPUT");
}

TEST_F(FavoriteDevicesTest, BrokenStoredRowsFailTheList) {
  ASSERT_TRUE(add(add_input("111111111", "a", std::nullopt, "123456")));
  // Another user's key cannot open the code.
  auto other = platform::make_key_file_secret_protector(app_.dir / "other-keys");
  EXPECT_TRUE(display_message(resolve_favorite_device(db(), *other, "111111111", clock_).error())
                  .starts_with("读取连接验证码失败: "));

  // Listing opens no code but still checks the envelope's form, so one bad row fails the whole
  // list.
  app_.exec("UPDATE favorite_devices SET protected_password = x'0201'");
  auto list = list_favorite_devices(db());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), "INTERNAL");
  EXPECT_EQ(display_message(list.error()), "常用设备密码密文无效: 受保护密文格式或版本无效");

  // The table's own check would refuse a negative last_used_at. The update also clears the bad
  // envelope, so that its error cannot hide the one tested here.
  app_.exec("PRAGMA ignore_check_constraints = ON");
  app_.exec("UPDATE favorite_devices SET protected_password = NULL, last_used_at = -1");
  EXPECT_EQ(display_message(list_favorite_devices(db()).error()), "参数无效: last_used_at 不能为负数");

  // One second before the epoch cannot be written as an unsigned creation time, so the add fails
  // although its input is valid.
  support::ManualWallClock before(std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  EXPECT_EQ(display_message(add_favorite_device(db(), *protector_, add_input("999999999", "z"), before).error()),
            "系统时间早于 Unix 纪元");
}

}  // namespace
}  // namespace velmar::database
