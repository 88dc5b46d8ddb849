/*
 * Tests six-digit one-time codes from issue through expiry, renewal and failure to the 16-byte
 * secret derived from one. The fixture's service reads a clock that moves only when a test moves
 * it, so expiry can be checked to the second. Tests of the blocking calls look into the service's
 * locked state afterwards. Tests of the generator itself pass in a state of their own, and where
 * the digits matter, a random source with fixed bytes.
 */
#include "services/one_time_password.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "testing/memory_probe.hpp"

namespace velmar::services {
namespace {

using database::AppError;
constexpr const char* kDeviceId = "ed25519-sha256:Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU";

class OneTimePasswordTest : public ::testing::Test {
 protected:
  // Declared before service_, whose initialiser takes it: members are built in the order they are
  // declared.
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'700'000'000);
  OneTimePasswordService service_{kDeviceId, clock_};
  OneTimePasswordState& state() { return **service_.state().lock(); }
};

TEST_F(OneTimePasswordTest, GenerationNumbersExpiryAndRegeneration) {
  const auto first = current_one_time_password_blocking(service_).value();
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.expires_at, 1'700'000'300u);
  ASSERT_EQ(first.password.size(), 6u);
  {
    auto& s = state();
    ASSERT_TRUE(s.current);
    // With a 16-byte salt and a 32-byte hash the length adds up: 31 characters of prefix, 22 of
    // unpadded base64 salt, a dollar sign and 43 of hash make 97.
    EXPECT_EQ(s.current->digest.size(), 97u);
    EXPECT_EQ(s.current->digest.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
    EXPECT_EQ(s.current->binding, kDeviceId);
    EXPECT_EQ(s.current->generation, 1u);
  }
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(current_one_time_password_blocking(service_).value(), first);  // same code until expiry

  clock_.advance(std::chrono::seconds(1));  // exactly expiresAt
  // The expiry second itself no longer belongs to the old code: at 1'700'000'300 a new one is
  // issued, which lasts 300 seconds more.
  const auto second = current_one_time_password_blocking(service_).value();
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(second.expires_at, 1'700'000'600u);

  // A refresh replaces a code that is still valid; the clock has not moved since the second one
  // was issued.
  const auto third = refresh_one_time_password_blocking(service_).value();
  EXPECT_EQ(third.generation, 3u);
  EXPECT_NE(third.code(), second.code());
  EXPECT_EQ(state().failed_attempts, 0u);

  // The password is written as a JSON string, since a number would lose the leading zero.
  EXPECT_EQ(serialize_one_time_password_view({"012345", 3, 1700000600}),
            R"({"password":"012345","generation":3,"expiresAt":1700000600})");
}

// A code lives in wiped heap buffers only, never in (short) strings: the thread that issues one
// holds no piece of it on its stack, neither while it hashes the code's secret nor after.
TEST_F(OneTimePasswordTest, IssuingACodeLeavesNoCopyOnTheStack) {
  // A moved-from short string keeps all but its first character.
  const std::vector<std::vector<std::uint8_t>> needles{velmar::testing::bytes_of(std::string_view("93817"))};
  // The needle leaves out the leading 4 of 493817, so it matches a whole copy as well as the
  // remains of a moved-from one.
  velmar::testing::StackProbe probe(needles);
  // Looks at the stack when the salt is drawn: after the code, before the hashing.
  class LookingRandom final : public support::RandomSource {
   public:
    explicit LookingRandom(velmar::testing::StackProbe& probe) : probe_(probe) {}
    void fill(std::span<std::uint8_t> out) override {
      inner_.fill(out);
      // The first call draws the number and the second the salt. This relies on 493817 being
      // accepted at once; a redraw would push the salt to a later call.
      if (++calls_ == 2) probe_.look();
    }

   private:
    velmar::testing::StackProbe& probe_;
    support::FixedRandom inner_{{0xF9, 0x88, 0x07, 0x00}};  // 493817 = 0x000788F9, little-endian
    int calls_ = 0;
  } random(probe);
  bool issued = false;
  probe.run([&] {
    OneTimePasswordState s;
    auto view = generate_one_time_password(kDeviceId, s, 100, random);
    issued = view.has_value() && view->code() == std::string_view("493817");
  });
  // Without this check a failed or different issue would let the probe find nothing and the test
  // pass.
  EXPECT_TRUE(issued);
  EXPECT_FALSE(probe.found());
}

TEST_F(OneTimePasswordTest, CodesKeepLeadingZerosAndNeverRepeatTheShownOne) {
  // Each draw reads four bytes little-endian; the sixteen salt bytes keep the cycle aligned.
  support::FixedRandom random({0x39, 0x30, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
  // The first draw, 0x00003039, is 12345 and pads to the shown code; the second is 2 and pads to
  // 000002.
  OneTimePasswordState s;
  // This code expired at second 1, well before the 100 used below, and even so it must not come up
  // again.
  s.view = OneTimePasswordView("012345", 7, 1);
  s.last_generation = 7;
  auto view = generate_one_time_password(kDeviceId, s, 100, random).value();
  EXPECT_EQ(view.code(), "000002");  // 12345 was shown already, so it was drawn again
  EXPECT_EQ(view.generation, 8u);
  EXPECT_EQ(view.expires_at, 400u);
  EXPECT_EQ(s.view->code(), "000002");
}

TEST_F(OneTimePasswordTest, FailedGenerationsKeepTheShownCode) {
  OneTimePasswordState s;
  s.view = OneTimePasswordView("111111", 4, 500);
  s.current = OneTimePasswordRecord{"digest", kDeviceId, 500, 4};
  s.last_generation = 4;
  s.failed_attempts = 2;
  using DTE = domain::DeviceTrustError;
  struct Case {
    std::string device_id;
    std::uint64_t now;
    std::uint64_t last_generation;
    DTE error;
  };
  // Each case breaks one thing: a blank binding, an expiry that overflows (max - 299 + 300 is one
  // too many), or a generation number that cannot be raised.
  const Case cases[] = {
      {" \t", 100, 4, DTE::Kind::EmptyTicketBinding},
      {kDeviceId, std::numeric_limits<std::uint64_t>::max() - 299, 4, DTE::Kind::InvalidOneTimeKeyLifetime},
      {kDeviceId, 100, std::numeric_limits<std::uint64_t>::max(), DTE::Kind::AuthorizationVersionOverflow},
  };
  for (const auto& c : cases) {
    s.last_generation = c.last_generation;
    auto r = generate_one_time_password(c.device_id, s, c.now, support::system_random());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OneTimePasswordError(c.error));
    // One state serves all the cases, so a failure has to leave view, record and both counters as
    // they were.
    EXPECT_EQ(s.view->code(), "111111");
    EXPECT_EQ(s.current->digest, "digest");
    EXPECT_EQ(s.failed_attempts, 2u);
    EXPECT_EQ(s.last_generation, c.last_generation);
  }

  // Through the command bodies the failure is an application error.
  OneTimePasswordService blank(" ", clock_);
  auto r = refresh_one_time_password_blocking(blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
  EXPECT_EQ(r.error().payload_text(), "一次性密码操作失败: 票据绑定字段不能为空");
  (**blank.state().lock()).last_generation = std::numeric_limits<std::uint64_t>::max();
  (**blank.state().lock()).view = OneTimePasswordView("222222", 9, 1'700'000'100);
  r = refresh_one_time_password_blocking(blank);
  EXPECT_EQ((**blank.state().lock()).view->code(), "222222");
}

TEST_F(OneTimePasswordTest, ClockAndLockFailures) {
  // Converting to whole seconds truncates towards zero, so -1 ms would pass for second 0 unless
  // the sign is looked at first. Half a second after the epoch is a valid second 0.
  clock_.set(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1));
  auto r = current_one_time_password_blocking(service_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Custom);
  EXPECT_EQ(r.error().payload_text(), "系统时钟无效");
  clock_.set(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(500));
  EXPECT_EQ(one_time_password_now(clock_).value(), 0u);

  // Poisoning comes last among the service calls, because the state cannot be locked from here on.
  service_.state().poison_for_test();
  r = refresh_one_time_password_blocking(service_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload_text(), "一次性密码状态不可用");
  EXPECT_EQ(display_message(app_error_from_one_time_password_error(OneTimePasswordError::Kind::NotIssued)),
            "未找到: 一次性密码");
}

TEST(OneTimeSecret, DerivationFromSixDigits) {
  const auto a = derive_one_time_secret("012345", "host").value();
  EXPECT_EQ(a.size(), 16u);
  const auto b = derive_one_time_secret("012345", "host").value();
  EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
  const auto c = derive_one_time_secret("012345", "other host").value();
  EXPECT_FALSE(std::equal(a.bytes().begin(), a.bytes().end(), c.bytes().begin()));
  EXPECT_TRUE(derive_one_time_secret("000000", ""));
  // The fifth entry ends in a two-byte Arabic-Indic digit: six characters and all of them digits,
  // but only ASCII digits count.
  for (std::string_view bad : {"12345", "1234567", "12345a", "123 45", "12345\xd9\xa3", ""}) {
    EXPECT_EQ(derive_one_time_secret(bad, "host").error(), OneTimePasswordError::Kind::InvalidDisplayFormat) << bad;
  }
  EXPECT_EQ(one_time_secret_from_bytes(std::vector<std::uint8_t>(15)).error(),
            domain::DeviceTrustError::one_time_key_too_short(16));
  EXPECT_TRUE(one_time_secret_from_bytes(std::vector<std::uint8_t>(16)));
}

}  // namespace
}  // namespace velmar::services
