// The agreement, identity and access password commands through the dispatcher, on a real
// app.db with the real password services.
#include <atomic>
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "commands/authorization.hpp"
#include "database/app_config.hpp"
#include "domain/device_code.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "shell/bridge.hpp"
#include "support/log.hpp"
#include "testing/dispatcher_fixture.hpp"
#include "testing/memory_probe.hpp"

namespace velmar::commands {
namespace {

using namespace std::chrono_literals;
using support::Json;

// The identity and both password services are built with this one id, so whatever they derive
// belongs to the same device.
constexpr std::string_view kDeviceId = "dev_test_commands_page";

// Puts a hand-moved clock into the dispatcher's shared state, so the tests choose the second a
// command sees and can write expected times as plain numbers.
class AccessCommandsTest : public testing::DispatcherFixture {
 protected:
  // The base SetUp has to run first, because state_ is used straight after it. The state gets the
  // address of clock_, not a copy, so a later advance or set in a test is seen by the next
  // command.
  void SetUp() override {
    DispatcherFixture::SetUp();
    state_->clock = &clock_;
  }
  // Writes a config row past the commands, which lets a test store texts that accept_authorization
  // itself would not write. A failed assertion ends this helper alone; the test that called it
  // goes on.
  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(database::upsert_app_config(*app_db_.db, key, value).has_value());
  }
  std::vector<std::pair<std::string, Json>> events_named(std::string_view name) const {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : app_.events())
      if (e.first == name) out.push_back(e);
    return out;
  }

  // Later times in the tests are sums on this start: 90 seconds on gives 1'700'000'213, and 300
  // seconds on gives 1'700'000'423.
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'700'000'123);
};

TEST_F(AccessCommandsTest, StatusReadsOnlyVersionOneWithAReadableTime) {
  // With no rows stored the answer still names version 1 and gives a null time. Comparing the
  // dumped text also fixes the order of the members.
  EXPECT_EQ(ok("get_authorization_status").value.dump(), R"({"authorized":false,"version":1,"acceptedAt":null})");
  struct Case {
    std::string_view version, accepted_at;
    bool authorized;
    Json accepted;
  };
  // Version and time are read as whole numbers that may carry one plus sign, so +1 counts as 1,
  // while a leading space or 1.0 does not. 4294967297 is 2^32 + 1 and would turn into 1 if cut to
  // 32 bits; 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. A wrong
  // version still reports a readable time, but an unreadable time takes the authorization away
  // even under version 1.
  const Case cases[] = {
      {"1", "100", true, 100},       {"+1", "100", true, 100},     {" 1", "100", false, 100},
      {"2", "100", false, 100},      {"1.0", "100", false, 100},   {"1", "+7", true, 7},
      {"1", "-5", false, nullptr},   {"1", "abc", false, nullptr}, {"1", "18446744073709551616", false, nullptr},
      {"4294967297", "9", false, 9}, {"+", "9", false, 9},         {"1", "++7", false, nullptr},
  };
  for (const auto& c : cases) {
    // Both rows are rewritten for every case, so nothing of the case before is left to be read.
    put(services::kAuthorizationVersionKey, c.version);
    put(services::kAuthorizationAcceptedAtKey, c.accepted_at);
    // The version in the answer stays 1 whatever the row holds: a stored 2 is answered with 1 and
    // authorized false.
    const Json expected = {{"authorized", c.authorized}, {"version", 1}, {"acceptedAt", c.accepted}};
    EXPECT_EQ(ok("get_authorization_status").value, expected) << c.version << " / " << c.accepted_at;
  }
}

TEST_F(AccessCommandsTest, AcceptStoresTheSecondsAndTellsEveryWindow) {
  const Json first = {{"authorized", true}, {"version", 1}, {"acceptedAt", 1'700'000'123}};
  EXPECT_EQ(ok("accept_authorization").value, first);
  // The rows are read directly to fix their stored form, decimal text in whole seconds, which the
  // status command has to parse back.
  EXPECT_EQ(app_db_.scalar("SELECT value FROM app_config WHERE key = 'legal.authorization.accepted_at'"), "1700000123");
  EXPECT_EQ(app_db_.scalar("SELECT value FROM app_config WHERE key = 'legal.authorization.version'"), "1");
  // Accepting again replaces the time.
  clock_.advance(90s);
  const Json second = {{"authorized", true}, {"version", 1}, {"acceptedAt", 1'700'000'213}};
  EXPECT_EQ(ok("accept_authorization").value, second);
  EXPECT_EQ(ok("get_authorization_status").value, second);
  auto events = events_named(kAuthorizationChangedEvent);
  // One event per acceptance, with the same value its caller got, so a window learns the new state
  // from the event itself.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, first);
  EXPECT_EQ(events[1].second, second);
  // emit_all: the shell's event to every window, not to the caller alone.
  EXPECT_EQ(app_.ops(),
            (std::vector<std::string>{"emit remote-authorization-changed", "emit remote-authorization-changed"}));

  // A clock before 1970 has no valid count of seconds, so accepting fails, and the message gives
  // the distance to the epoch, 1500ms, without a sign.
  clock_.set(std::chrono::system_clock::time_point{} - 1500ms);
  EXPECT_EQ(failure("accept_authorization"), R"({"code":"INTERNAL","message":"系统时钟无效: 1500ms"})");
}

// Revoking stops every running session (host and controller sources alike) before it changes
// the rows and answers; a stop that fails only warns.
TEST_F(AccessCommandsTest, RevokeStopsEverySessionFirstThenLocks) {
  // There must be an acceptance to revoke. Clearing the recorder then drops its event, so the two
  // events counted at the end come from the two revocations.
  ok("accept_authorization");
  app_.clear();
  // Raised after the wait inside a stopper, so finding 2 right after the answer shows that the
  // command waited for the stoppers to finish and did not merely start them.
  std::atomic<int> stopped{0};
  auto stopper = [&stopped](bool fails) -> app::SessionStopper {
    // The coroutine reads its captures from the lambda object, not from its own frame, so whoever
    // runs a stopper has to keep that object alive until the coroutine ends.
    return [&stopped, fails]() -> support::Awaitable<std::expected<void, std::string>> {
      co_await support::sleep_for(30ms);
      ++stopped;
      if (fails) co_return std::unexpected(std::string("停止远程会话失败: 测试"));
      co_return std::expected<void, std::string>{};
    };
  };
  // Read when the source is asked for its stoppers, not when the source is added, so setting it
  // later changes the next revocation without registering anything again.
  std::atomic<bool> failing{false};
  state_->add_stopper_source([&] { return std::vector<app::SessionStopper>{stopper(false)}; });           // host
  state_->add_stopper_source([&] { return std::vector<app::SessionStopper>{stopper(failing.load())}; });  // controller
  support::ScopedLogCapture capture;
  const Json locked = {{"authorized", false}, {"version", 1}, {"acceptedAt", nullptr}};
  EXPECT_EQ(ok("revoke_authorization").value, locked);
  EXPECT_EQ(stopped.load(), 2);
  // Counts the rows not marked as deleted, so a revocation may keep the rows and set deleted_at.
  EXPECT_EQ(
      app_db_.scalar("SELECT COUNT(*) FROM app_config WHERE key LIKE 'legal.authorization.%' AND deleted_at IS NULL"),
      "0");
  EXPECT_EQ(ok("get_authorization_status").value, locked);
  EXPECT_TRUE(capture.sink().texts("velmar_lib::commands::authorization").empty());

  // Again, with nothing accepted and a stop that fails: same answer, event again, one warning.
  failing = true;
  // The stoppers run although nothing is accepted, which brings the count from 2 to 4, and the
  // failing one does not change the answer.
  EXPECT_EQ(ok("revoke_authorization").value, locked);
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(capture.sink().texts("velmar_lib::commands::authorization"),
            std::vector<std::string>{"撤销授权时停止远程会话失败，将继续锁定应用: 停止远程会话失败: 测试"});
  auto events = events_named(kAuthorizationChangedEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, locked);
}

TEST_F(AccessCommandsTest, LocalIdentityWithItsDerivedCode) {
  // The state starts without an identity, and the command reports that as not found instead of
  // answering with empty members.
  EXPECT_EQ(failure("get_local_remote_identity"), R"({"code":"NOT_FOUND","message":"未找到: 本机远程设备身份"})");
  state_->identity = std::make_shared<remote_control::DeviceIdentity>(
      remote_control::DeviceIdentity{std::string(kDeviceId), "linux", "工作站", {}});
  // The expected code comes from the domain's own derivation, so the test ties the answer to the
  // device id without fixed digits; the length is checked apart.
  auto code = domain::derive_device_code(kDeviceId).value();
  EXPECT_EQ(code.size(), 9u);
  const Json expected = {
      {"deviceId", kDeviceId}, {"deviceCode", code}, {"displayName", "工作站"}, {"platform", "linux"}};
  EXPECT_EQ(ok("get_local_remote_identity").value, expected);
}

TEST_F(AccessCommandsTest, OneTimePasswordStaysUntilItsExpiryAndRefreshRenews) {
  // Neither command makes the service on demand; until the state holds one, both fail alike.
  EXPECT_EQ(failure("get_one_time_password"), R"({"code":"NOT_FOUND","message":"未找到: 本机一次性密码服务"})");
  EXPECT_EQ(failure("refresh_one_time_password"), R"({"code":"NOT_FOUND","message":"未找到: 本机一次性密码服务"})");
  // The service shares the fixture's clock, so moving clock_ ages the password without any
  // waiting.
  state_->one_time_password_service =
      std::make_shared<services::OneTimePasswordService>(std::string(kDeviceId), clock_);

  const Json first = ok("get_one_time_password").value;
  ASSERT_TRUE(first["password"].is_string());
  EXPECT_EQ(first["password"].get<std::string>().size(), 6u);
  EXPECT_EQ(first["expiresAt"], 1'700'000'123 + services::kOneTimePasswordLifetimeSeconds);
  // The steps of 299 and 1 second rely on a lifetime of 300 seconds: a password made at
  // 1'700'000'123 expires at 1'700'000'423. If the constant changes, these steps and the second
  // expected time have to change with it.
  clock_.advance(299s);
  EXPECT_EQ(ok("get_one_time_password").value, first);
  clock_.advance(1s);  // at expiresAt: no longer current
  const Json second = ok("get_one_time_password").value;
  // The generation is compared because two six-character passwords could happen to be equal, while
  // a renewed one has to carry a higher number.
  EXPECT_GT(second["generation"].get<std::uint64_t>(), first["generation"].get<std::uint64_t>());
  EXPECT_EQ(second["expiresAt"], 1'700'000'423 + services::kOneTimePasswordLifetimeSeconds);

  // No time has passed since the last answer, so the higher generation comes from the refresh
  // itself and not from an expiry.
  const Json refreshed = ok("refresh_one_time_password").value;
  EXPECT_GT(refreshed["generation"].get<std::uint64_t>(), second["generation"].get<std::uint64_t>());
  EXPECT_EQ(ok("get_one_time_password").value, refreshed);
  // Walks the first three members by iterator to fix the order in which they are sent, which the
  // checks by name above do not show.
  EXPECT_EQ((std::vector<std::string>{"password", "generation", "expiresAt"}),
            (std::vector<std::string>{refreshed.begin().key(), std::next(refreshed.begin()).key(),
                                      std::next(refreshed.begin(), 2).key()}));
}

// Adds the permanent password service to the state, with helpers that build the command's input
// and look at the table behind it.
class PermanentPasswordCommandsTest : public AccessCommandsTest {
 protected:
  void SetUp() override {
    AccessCommandsTest::SetUp();
    state_->permanent_password_service =
        std::make_shared<services::PermanentAccessPasswordService>(std::string(kDeviceId));
  }
  Json set(std::string_view password) { return {{"input", {{"password", password}}}}; }
  // The column text goes into the query as it stands, so an expression such as
  // hex(protected_secret) works too. There is no WHERE, so it is meant for a table that holds one
  // row.
  std::string row(std::string_view column) {
    return app_db_.scalar("SELECT " + std::string(column) + " FROM remote_access_password");
  }
};

TEST_F(PermanentPasswordCommandsTest, SetTwiceKeepsOneRowAndClearRemovesIt) {
  const Json on = {{"enabled", true}}, off = {{"enabled", false}};
  EXPECT_EQ(ok("get_permanent_access_password_status").value, off);
  EXPECT_EQ(ok("set_permanent_access_password", set("Quartz-Lantern-9914")).value, on);
  const std::string first = row("hex(protected_secret)");
  // Eight characters, right at the lower limit, though they take 24 bytes in UTF-8. The new
  // password has to replace the first in its row.
  EXPECT_EQ(ok("set_permanent_access_password", set("八个汉字长期密码")).value, on);
  EXPECT_EQ(app_db_.scalar("SELECT COUNT(*) FROM remote_access_password"), "1");
  EXPECT_EQ(row("id"), "1");
  EXPECT_EQ(row("protection_version"), "1");
  // The secret's first byte carries the same number as the protection_version column.
  EXPECT_EQ(row("hex(substr(protected_secret, 1, 1))"), "01");
  EXPECT_NE(row("hex(protected_secret)"), first);
  EXPECT_EQ(ok("get_permanent_access_password_status").value, on);

  EXPECT_EQ(ok("clear_permanent_access_password").value, off);
  EXPECT_EQ(app_db_.scalar("SELECT COUNT(*) FROM remote_access_password"), "0");
  EXPECT_EQ(ok("get_permanent_access_password_status").value, off);
  EXPECT_EQ(ok("clear_permanent_access_password").value, off);  // nothing set: no failure
}

// Other members are ignored and a one-text array is the password itself.
TEST_F(PermanentPasswordCommandsTest, TheInputsOtherForms) {
  const Json on = {{"enabled", true}};
  EXPECT_EQ(
      ok("set_permanent_access_password", {{"input", {{"password", "Quartz-Lantern-9914"}, {"note", "x"}}}}).value, on);
  const std::string first = row("hex(protected_secret)");
  // The array form gives the members by position, so its single item is the password.
  EXPECT_EQ(ok("set_permanent_access_password", {{"input", Json::array({"Quartz-Lantern-9915"})}}).value, on);
  EXPECT_NE(row("hex(protected_secret)"), first);
  EXPECT_EQ(app_db_.scalar("SELECT COUNT(*) FROM remote_access_password"), "1");
}

TEST_F(PermanentPasswordCommandsTest, RefusedPasswordsChangeNothing) {
  ok("set_permanent_access_password", set("Quartz-Lantern-9914"));
  // Kept to show after the loop that no refusal touched the stored row.
  const std::string stored = row("hex(protected_secret)");
  struct Case {
    std::string password, message;
  };
  // 7 and 65 characters lie just outside the allowed 8 to 64. The last two carry the same 26
  // letters and digits, once in hyphenated groups and once in lower case without hyphens, so
  // neither case nor hyphens get a password past the check for the temporary code's format.
  const Case cases[] = {
      {"seven77", "参数无效: 长期密码长度必须为 8 到 64 个字符"},
      {std::string(65, 'a'), "参数无效: 长期密码长度必须为 8 到 64 个字符"},
      {" leading-space", "参数无效: 长期密码首尾不能包含空格"},
      {"trailing-space ", "参数无效: 长期密码首尾不能包含空格"},
      {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-A", "参数无效: 长期密码不能使用临时验证码的格式"},
      {"abcdefghjklmnpqrstuvwxyz2a", "参数无效: 长期密码不能使用临时验证码的格式"},
  };
  for (const auto& c : cases) {
    const Json expected = {{"code", "INVALID_INPUT"}, {"message", c.message}};
    EXPECT_EQ(failure("set_permanent_access_password", set(c.password)), expected.dump()) << c.password;
  }
  EXPECT_EQ(row("hex(protected_secret)"), stored);
  EXPECT_EQ(ok("get_permanent_access_password_status").value, (Json{{"enabled", true}}));
  // Unreadable inputs are the reader's plain texts.
  for (const Json& input : {Json::object(), Json{{"password", 1}}, Json::array({"a", "b"}), Json::array()}) {
    // Uses call because these refusals are plain strings from reading the input, not the code and
    // message object of a refused password.
    auto a = call("set_permanent_access_password", {{"input", input}});
    ASSERT_TRUE(a && !a->ok);
    ASSERT_TRUE(a->value.is_string()) << a->value.dump();
    EXPECT_TRUE(
        a->value.get<std::string>().starts_with("invalid args `input` for command `set_permanent_access_password`"));
  }
}

// The typed text leaves no copy in freed memory on the way through the dispatcher, whether
// the password is taken or refused.
TEST_F(PermanentPasswordCommandsTest, TypedPasswordsAreWipedOnEveryPath) {
  for (std::string_view password : {"Quartz-Lantern-9914", " Quartz-Lantern-9915"}) {
    // Leaving out the first character makes the needle match a copy with or without the leading
    // space of the second password.
    const std::vector<std::vector<std::uint8_t>> needles{testing::bytes_of(password.substr(1))};
    Json args = set(password);  // built before arming: the initializer list's copies are the test's own
    std::optional<testing::DispatcherAnswer> a;
    {
      // The probe lives just for this block and args is moved in, so the text is freed while the
      // probe watches.
      testing::FreedMemoryProbe probe(needles);
      a = call("set_permanent_access_password", std::move(args));
      EXPECT_EQ(probe.hits(), 0u) << password << "\n" << probe.where();
    }
    // Whether the password was taken does not matter here, but without an answer a count of zero
    // would prove nothing.
    ASSERT_TRUE(a);
  }
}

// The same from the page's raw message: the bridge's parsed tree keeps no copy either, for a
// message it passes on and for one it refuses.
TEST_F(PermanentPasswordCommandsTest, TheBridgeMessageLeavesNoCopyOfTheTypedPassword) {
  // The 11-character password fits into the string object itself in common standard libraries, so
  // its bytes go when the object's own memory goes; the 19-character ones need a heap block of
  // their own where at most 15 characters are kept inline. The last case carries another token
  // than the parser is told to expect, so it is refused.
  struct Case {
    std::string_view token;
    std::string_view password;
  } cases[] = {{"tok", "Quartz-Lantern-9916"}, {"tok", "Qz-Lan-9917"}, {"not-this-window", "Quartz-Lantern-9918"}};
  for (const auto& c : cases) {
    // Built before the probe and destroyed after it, so the raw text itself is not counted as a
    // leftover copy.
    const std::string raw = R"({"t":")" + std::string(c.token) +
                            R"(","cmd":"set_permanent_access_password","args":{"input":{"password":")" +
                            std::string(c.password) + R"("}}})";
    const std::vector<std::vector<std::uint8_t>> needles{testing::bytes_of(c.password)};
    std::optional<testing::DispatcherAnswer> a;
    {
      testing::FreedMemoryProbe probe(needles);
      auto message = shell::parse_bridge_message(raw, "tok");
      ASSERT_EQ(message.has_value(), c.token == "tok");
      // A refused message does not reach the dispatcher, so for the third case the probe covers
      // the parser alone.
      if (message) a = call(message->command, std::move(message->args));
      EXPECT_EQ(probe.hits(), 0u) << c.password << "\n" << probe.where();
    }
    if (c.token == "tok") {
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->ok) << a->value.dump();
    }
  }
}

TEST_F(PermanentPasswordCommandsTest, WithoutTheStateOrTheService) {
  // The state is there but the service is not: all three commands fail with the same text, the
  // status query included, unlike the case without a state below.
  state_->permanent_password_service.reset();
  EXPECT_EQ(failure("get_permanent_access_password_status"),
            R"({"code":"NOT_FOUND","message":"未找到: 本机长期密码服务"})");
  EXPECT_EQ(failure("set_permanent_access_password", set("Quartz-Lantern-9914")),
            R"({"code":"NOT_FOUND","message":"未找到: 本机长期密码服务"})");
  EXPECT_EQ(failure("clear_permanent_access_password"), R"({"code":"NOT_FOUND","message":"未找到: 本机长期密码服务"})");

  // A dispatcher that serves no state yet.
  auto served = std::exchange(dispatcher_, std::make_unique<CommandDispatcher>(DispatcherOptions{&env_, nullptr}));
  support::ScopedLogCapture capture;
  // Without a state the status query answers not enabled and logs one warning, while setting and
  // clearing fail, since they cannot do what was asked.
  EXPECT_EQ(ok("get_permanent_access_password_status").value, (Json{{"enabled", false}}));
  EXPECT_EQ(capture.sink().texts("velmar_lib::commands::permanent_access_password"),
            std::vector<std::string>{"长期密码状态查询时 AppState 尚未初始化"});
  EXPECT_EQ(failure("set_permanent_access_password", set("Quartz-Lantern-9914")),
            R"({"code":"NOT_FOUND","message":"未找到: 本机应用状态尚未初始化"})");
  EXPECT_EQ(failure("clear_permanent_access_password"),
            R"({"code":"NOT_FOUND","message":"未找到: 本机应用状态尚未初始化"})");
  // Puts the fixture's own dispatcher back, so that TearDown meets the one that was there after
  // SetUp.
  dispatcher_ = std::move(served);
}

}  // namespace
}  // namespace velmar::commands
