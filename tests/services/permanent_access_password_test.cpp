/*
 * Tests the permanent password from the typed text to the stored row. A text is first checked
 * against the password rule, then hashed with the device id as context into a 32-byte key, which
 * is installed in the service and sealed into a single database row. A restart opens that row to
 * get the key back without the password. The store tests run these steps over a real database in a
 * temporary directory and compare the row with the key in memory, since the two must agree after
 * each set, clear or failure.
 */
#include "services/permanent_access_password.hpp"

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "testing/memory_probe.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services {
namespace {

using PAPE = PermanentAccessPasswordError;
using database::AppError;

// Repeats whole strings, so a multi-byte character counts once per repetition; zero or a negative
// n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PermanentAccessPassword, PasswordRule) {
  struct Case {
    std::string password;
    // Empty means the password is accepted.
    std::optional<PAPE::Kind> error;
  };
  // Length is counted in characters, with 8 and 64 both allowed. White space at either end is
  // refused even when it is not ASCII, such as U+00A0 and U+3000. A text that reads as a 26-symbol
  // one-time code is refused too, in either case and with or without dashes; one symbol that
  // breaks the code format makes the same text an ordinary password.
  const Case cases[] = {
      {"abcdefgh", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {repeat("密", 64), std::nullopt},  // 192 bytes
      {"with space inside", std::nullopt},
      {"abcdefg", PAPE::Kind::InvalidLength},
      {std::string(65, 'x'), PAPE::Kind::InvalidLength},
      {" abcdefgh", PAPE::Kind::SurroundingWhitespace},
      {"abcdefgh\t", PAPE::Kind::SurroundingWhitespace},
      {"abcdefgh\u00a0", PAPE::Kind::SurroundingWhitespace},
      {"\u3000abcdefgh", PAPE::Kind::SurroundingWhitespace},
      {" a", PAPE::Kind::SurroundingWhitespace},  // white space is tested before the length
      {"          ", PAPE::Kind::SurroundingWhitespace},
      {repeat("A", 26), PAPE::Kind::OneTimePasswordFormat},
      {repeat("b", 25) + "w", PAPE::Kind::OneTimePasswordFormat},
      {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-A", PAPE::Kind::OneTimePasswordFormat},
      {repeat("9", 25) + "6", PAPE::Kind::OneTimePasswordFormat},
      {repeat("A", 25) + "B", std::nullopt},  // the last symbol carries bits beyond 128
      {repeat("A", 25) + "I", std::nullopt},  // I is not in the alphabet
      {repeat("A", 25) + "0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_permanent_access_password(c.password);
    if (c.error) {
      ASSERT_FALSE(r) << c.password;
      EXPECT_EQ(r.error().kind(), *c.error) << c.password;
    } else {
      EXPECT_TRUE(r) << c.password;
    }
  }
  EXPECT_EQ(display_message(PAPE::invalid_length()), "长期密码长度必须为 8 到 64 个字符");
  EXPECT_EQ(diagnostic_form(PAPE::invalid_length()), "InvalidLength { minimum: 8, maximum: 64 }");
  // The protector's own error, with its limit, is carried inside the password error and shows up
  // nested in the diagnostic form.
  EXPECT_EQ(diagnostic_form(PAPE::protection({domain::KeyProtectionError::Kind::BlobTooLarge, 65536})),
            "Protection(BlobTooLarge { maximum: 65536 })");
  EXPECT_EQ(display_message(app_error_from_password_error(PAPE::Kind::NotConfigured)), "未找到: 长期密码");
  EXPECT_EQ(app_error_from_password_error(PAPE::Kind::SurroundingWhitespace).code(), "INVALID_INPUT");
  EXPECT_EQ(app_error_from_password_error(PAPE::Kind::Rejected).code(), "INTERNAL");
}

TEST(PermanentAccessPassword, OneTimeCodeDecoding) {
  // Each symbol carries five bits, so 26 of them give 130 bits for a 128-bit secret; the last two
  // are spare and must be zero.
  auto zeros = parse_one_time_code(repeat("A", 26)).value();
  EXPECT_EQ(std::vector<std::uint8_t>(zeros.bytes().begin(), zeros.bytes().end()), std::vector<std::uint8_t>(16, 0));
  // Twenty-five nines fill 125 bits with ones. The 6 is 11100 in binary: three more ones, then the
  // two spare zeros.
  auto ones = parse_one_time_code(repeat("9", 25) + "6").value();
  EXPECT_EQ(std::vector<std::uint8_t>(ones.bytes().begin(), ones.bytes().end()), std::vector<std::uint8_t>(16, 0xFF));
  // Bits 10..14 hold the third symbol: its value 1 is bit 14, the second byte's 0x02.
  auto one = parse_one_time_code("aab-" + repeat("a", 23)).value();
  // The dash is skipped and lower case reads like upper case, which leaves 3 + 23 = 26 symbols.
  EXPECT_EQ(one.bytes()[0], 0x00);
  EXPECT_EQ(one.bytes()[1], 0x02);
  // B, C and D stand for 1, 2 and 3, so at the end they set only spare bits. Ignoring those bits
  // would give one secret several spellings.
  for (const std::string& bad : {repeat("A", 25), repeat("A", 27), repeat("A", 25) + "B", repeat("A", 25) + "C",
                                 repeat("A", 25) + "D", repeat("A", 25) + "\xc3\xa9"}) {
    EXPECT_EQ(parse_one_time_code(bad).error(), OneTimePasswordError::Kind::InvalidDisplayFormat) << bad;
  }
}

TEST(PermanentAccessPassword, KeyIsDeterministicPerContext) {
  const auto a = hash_permanent_access_password("correct horse", "ed25519-sha256:host-a").value();
  const auto again = hash_permanent_access_password("correct horse", "ed25519-sha256:host-a").value();
  // The context goes into the key, so the same password gives a different key on another host.
  const auto other = hash_permanent_access_password("correct horse", "ed25519-sha256:host-b").value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(support::constant_time_equal(a.bytes(), again.bytes()));
  EXPECT_FALSE(support::constant_time_equal(a.bytes(), other.bytes()));
  // Hashing applies the password rule itself, so a padded text yields an error and no key.
  EXPECT_EQ(hash_permanent_access_password(" padded password", "ctx").error().kind(),
            PAPE::Kind::SurroundingWhitespace);
}

TEST(PermanentAccessPassword, SetInputIsReadStrictlyAndWiped) {
  // Not const, because the reader empties the text it was given.
  std::string text = R"({"password":"a long password"})";
  auto password = read_set_permanent_access_password_input(text).value();
  EXPECT_EQ(password.view(), "a long password");
  EXPECT_TRUE(text.empty());

  support::Json input = {{"password", "secret text"}};
  auto taken = take_set_permanent_access_password_input(input).value();
  EXPECT_EQ(taken.view(), "secret text");
  EXPECT_EQ(input["password"].get<std::string>(), "");  // the carrier holds nothing any more

  // In turn: a wrong type, a missing field, an unknown field, something other than an object, and
  // text that breaks off. Each is a copy, since the reader changes its argument.
  for (std::string bad : {R"({"password":1})", R"({})", R"({"password":"x","extra":1})", R"("x")", R"({"password":)"}) {
    auto r = read_set_permanent_access_password_input(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Json);
  }
}

// The page's text goes through the JSON reader: no buffer it read the password into is freed
// with the password still in it.
TEST(PermanentAccessPassword, ReadingTheSetInputLeavesNoCopyOfThePassword) {
  const std::vector<std::vector<std::uint8_t>> needles{
      velmar::testing::bytes_of(std::string_view("Quartz-Lantern-9914"))};
  std::string text = R"({"password":"Quartz-Lantern-9914"})";
  {
    // The probe starts before the read and outlives the inner block, so the password's own buffer
    // is also freed under its eye.
    velmar::testing::FreedMemoryProbe probe(needles);
    {
      auto password = read_set_permanent_access_password_input(text);
      ASSERT_TRUE(password.has_value());
      EXPECT_EQ(password->size(), 19u);
    }
    EXPECT_EQ(probe.hits(), 0u) << probe.where();
  }
}

// Holds one service, one database and one key-file protector for each test. set and clear run the
// asynchronous commands to their end on the test's runtime, while scalar and key_of read back the
// two places where the result must show: the row and the key in memory.
class PermanentPasswordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database_in(tmp_.path() / "data");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(opened.has_value());
    db_ = std::make_shared<database::Database>(std::move(opened->connection));
  }
  // Gives back whether the password is enabled afterwards, or the error.
  std::expected<bool, AppError> set(const std::string& password) {
    std::string copy = password;
    return runtime_.block_on(set_permanent_access_password(service_, db_, *protector_, runtime_.blocking_pool(),
                                                           support::SecretBuffer::take_string(copy)));
  }
  std::expected<bool, AppError> clear() {
    return runtime_.block_on(clear_permanent_access_password(service_, db_, runtime_.blocking_pool()));
  }
  std::string scalar(const std::string& sql) {
    auto conn = db_->lock();
    auto stmt = (*conn)->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<none>";
    return stmt->column_text(0).value_or("<null>");
  }
  // Copies the key out, so that it can be compared after the lock is released. Empty means that no
  // key is installed.
  std::vector<std::uint8_t> key_of(PermanentAccessPasswordService& s) {
    auto guard = s.key().lock();
    if (!**guard) return {};
    return {(**guard)->bytes().begin(), (**guard)->bytes().end()};
  }

  support::Runtime runtime_{2, 2};
  // Stands before protector_, whose initialiser uses its path, and is destroyed after both
  // protector_ and db_.
  testing::TempDir tmp_;
  std::shared_ptr<database::Database> db_;
  std::unique_ptr<platform::SecretProtector> protector_ = platform::make_key_file_secret_protector(tmp_ / "keys");
  SharedPermanentAccessPasswordService service_ = std::make_shared<PermanentAccessPasswordService>("ed25519-sha256:me");
};

TEST_F(PermanentPasswordStoreTest, SetRestoreClearAndStatus) {
  EXPECT_EQ(permanent_access_password_status(*service_).value(), false);
  EXPECT_EQ(set("first password").value(), true);
  const auto first_envelope = scalar("SELECT hex(protected_secret) FROM remote_access_password WHERE id = 1");
  EXPECT_EQ(set("second password").value(), true);
  // The second password replaces the first in the same row instead of adding one.
  EXPECT_EQ(scalar("SELECT count(*) FROM remote_access_password"), "1");
  EXPECT_EQ(scalar("SELECT protection_version FROM remote_access_password"), "1");
  EXPECT_NE(scalar("SELECT hex(protected_secret) FROM remote_access_password"), first_envelope);
  EXPECT_EQ(serialize_permanent_access_password_status(permanent_access_password_status(*service_).value()),
            R"({"enabled":true})");
  const auto installed = key_of(*service_);
  ASSERT_EQ(installed.size(), 32u);

  // The next start restores the same key from the sealed row.
  PermanentAccessPasswordService restarted("ed25519-sha256:me");
  // The new service starts without a key and gets it from the row alone; no password is passed in.
  EXPECT_EQ(restore_stored_permanent_access_password(restarted, *db_, *protector_).value(), true);
  EXPECT_EQ(key_of(restarted), installed);

  EXPECT_EQ(clear().value(), false);
  EXPECT_EQ(scalar("SELECT count(*) FROM remote_access_password"), "0");
  EXPECT_EQ(permanent_access_password_status(*service_).value(), false);
  EXPECT_EQ(clear().value(), false);  // clearing twice is fine
  PermanentAccessPasswordService after_clear("ed25519-sha256:me");
  EXPECT_EQ(restore_stored_permanent_access_password(after_clear, *db_, *protector_).value(), false);

  // Five characters are below the minimum of 8, so the refusal comes with no row written.
  auto refused = set("short");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "INVALID_INPUT");
  EXPECT_EQ(scalar("SELECT count(*) FROM remote_access_password"), "0");
}

TEST_F(PermanentPasswordStoreTest, StoredRowsThatCannotBeRestoredLeaveTheFeatureOff) {
  ASSERT_TRUE(set("first password"));
  support::ScopedLogCapture logs;
  // A protector with its own directory plays another user: it can seal, but cannot open what the
  // first one sealed.
  auto other_user = platform::make_key_file_secret_protector(tmp_ / "other-user");
  ASSERT_TRUE(other_user->protect(std::vector<std::uint8_t>{1}));
  PermanentAccessPasswordService restarted("ed25519-sha256:me");
  EXPECT_EQ(restore_stored_permanent_access_password(restarted, *db_, *other_user).error(),
            "长期密码恢复失败，长期访问保持关闭: 长期密码系统保护失败: 本用户密封密钥解密失败");
  // After a failed restore the status is a plain false, not an error, so the feature counts as
  // off.
  EXPECT_EQ(permanent_access_password_status(restarted).value(), false);

  {
    // The inner block lets go of the connection before restore works on the same database.
    auto conn = db_->lock();
    ASSERT_TRUE((*conn)->execute("UPDATE remote_access_password SET protected_secret = X'0200'"));
  }
  // This time the protector is the right one and the stored bytes are at fault, which has a
  // message of its own.
  EXPECT_EQ(restore_stored_permanent_access_password(restarted, *db_, *protector_).error(),
            "长期密码密文读取失败，长期访问保持关闭: 长期密码密文无效: 受保护密文格式或版本无效");
  EXPECT_EQ(permanent_access_password_status(restarted).value(), false);
}

TEST_F(PermanentPasswordStoreTest, AKeyThatCannotBeInstalledIsNotStored) {
  service_->key().poison_for_test();
  auto r = set("first password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload_text(), "长期密码状态不可用");
  // A row left behind here would bring back, at the next start, a password whose setting was
  // reported as failed.
  EXPECT_EQ(scalar("SELECT count(*) FROM remote_access_password"), "0");
  // Tests the result and not the bool in it: with the lock poisoned, the status is an error.
  EXPECT_FALSE(permanent_access_password_status(*service_));
}

TEST_F(PermanentPasswordStoreTest, SetAndClearAreSerialised) {
  // Whatever order they run in, the row and the key end up agreeing.
  auto set_task = support::spawn(
      runtime_.executor(), set_permanent_access_password(service_, db_, *protector_, runtime_.blocking_pool(),
                                                         support::SecretBuffer(domain::text_bytes("a password"))));
  auto clear_task =
      support::spawn(runtime_.executor(), clear_permanent_access_password(service_, db_, runtime_.blocking_pool()));
  ASSERT_TRUE(runtime_.block_on(set_task.join()).value());
  // Checks only that the call succeeded; the bool inside is false after a clear.
  ASSERT_TRUE(runtime_.block_on(clear_task.join()).value());
  // Two ends are right: a row with the status on, if the set came last, or no row with the status
  // off.
  const bool row = scalar("SELECT count(*) FROM remote_access_password") == "1";
  EXPECT_EQ(permanent_access_password_status(*service_).value(), row);
}

}  // namespace
}  // namespace velmar::services
