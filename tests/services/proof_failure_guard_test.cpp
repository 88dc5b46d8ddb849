// The host's count of failed proofs, over the real verifier, a real app.db and clocks the test
// moves: the pauses, their doubling and their cap, what a restart keeps, the reset by a good
// proof, the notification's text and what the page is told; the voided one-time code; and the
// cases the fuzzer of the store found (bench/fuzz/proof_failure_fuzz.cpp).
#include "services/proof_failure_guard.hpp"

#include <gtest/gtest.h>

#include "services/host_secret_verifier.hpp"
#include "support/hkdf_sha256.hpp"
#include "testing/app_db.hpp"
#include "testing/proof_failure_script.hpp"
#include "testing/recording_app.hpp"

namespace velmar::services {
namespace {

using namespace std::chrono_literals;
using V = SecretVerification;
constexpr const char* kDeviceId = "ed25519-sha256:host";

std::vector<std::uint8_t> proof_of(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> transcript) {
  auto tag = support::hmac_sha256(secret, transcript);
  return {tag.begin(), tag.end()};
}

class ProofFailureGuardTest : public ::testing::Test {
 protected:
  ProofFailureGuardTest() { **permanent_->key().lock() = support::SecretBuffer(key_); }
  V prove(std::span<const std::uint8_t> secret) {
    return verifier_->verify_proof(transcript_, proof_of(secret, transcript_)).verdict;
  }
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (const auto& op : app_.ops())
      if (op.starts_with("notify ")) out.push_back(op);
    return out;
  }
  support::Json last_status_event() {
    support::Json last;
    for (const auto& [name, payload] : app_.events())
      if (name == kFailedProofsEvent) last = payload;
    return last;
  }
  void restart() {
    guard_ = make_guard();
    verifier_ = std::make_shared<HostSecretVerifier>(one_time_, permanent_, guard_);
  }
  // Time passes on both clocks.
  void advance(std::chrono::seconds d) {
    clock_.advance(d);
    *steady_ += d;
  }
  SharedProofFailureGuard make_guard() {
    return std::make_shared<ProofFailureGuard>(db_.db, clock_, &app_, [steady = steady_] { return *steady; });
  }

  const std::vector<std::uint8_t> transcript_ = std::vector<std::uint8_t>(90, 0x42);
  const std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 0x5C);
  const std::vector<std::uint8_t> wrong_ = std::vector<std::uint8_t>(32, 0x77);
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'700'000'000);
  std::shared_ptr<support::SteadyClock::time_point> steady_ =
      std::make_shared<support::SteadyClock::time_point>(support::SteadyClock::time_point{} + 1000h);
  velmar::testing::AppDb db_;
  velmar::testing::RecordingApp app_;
  SharedOneTimePasswordService one_time_ = std::make_shared<OneTimePasswordService>(kDeviceId, clock_);
  SharedPermanentAccessPasswordService permanent_ = std::make_shared<PermanentAccessPasswordService>(kDeviceId);
  SharedProofFailureGuard guard_ = make_guard();
  std::shared_ptr<HostSecretVerifier> verifier_ = std::make_shared<HostSecretVerifier>(one_time_, permanent_, guard_);
};

std::string pause_notice(int wrong, int unfinished, std::string_view pause) {
  std::string why = std::to_string(wrong) + " 次错误的访问密码尝试";
  if (unfinished > 0) why += "、" + std::to_string(unfinished) + " 次未完成验证的连接请求";
  return "notify Corvane 安全提醒 | 已有 " + why + "，本机暂停接受新设备的远程连接 " + std::string(pause) +
         "，连接过本机的设备不受影响。如非本人操作，请尽快修改长期密码。";
}

TEST_F(ProofFailureGuardTest, WrongProofsPauseTheHostForDoublingTimesUntilAGoodProof) {
  enum class Do { Wrong, Unfinished, Right, Restart };
  struct Step {
    const char* what;
    std::chrono::seconds wait;  // time passing before the step
    Do action;
    std::uint64_t shown;                        // wrong passwords the page is told of
    std::optional<std::chrono::seconds> pause;  // what the listener waits after the step
    std::optional<std::string> notice;          // the notification the step gives
  };
  const std::vector<Step> steps{
      {"1st wrong", 0s, Do::Wrong, 1, std::nullopt, std::nullopt},
      {"2nd wrong", 10s, Do::Wrong, 2, std::nullopt, std::nullopt},
      {"3rd wrong", 10s, Do::Wrong, 3, std::nullopt, std::nullopt},
      {"an unfinished start counts half", 10s, Do::Unfinished, 3, std::nullopt, std::nullopt},
      {"4th wrong: four and a half failures do not pause", 10s, Do::Wrong, 4, std::nullopt, std::nullopt},
      {"the 5th wrong proof pauses for half a minute", 1s, Do::Wrong, 5, 30s, pause_notice(5, 1, "30 秒")},
      {"the pause runs out", 30s, Do::Restart, 5, std::nullopt, std::nullopt},
      {"after a pause one wrong proof pauses again, twice as long", 0s, Do::Wrong, 6, 60s,
       pause_notice(6, 1, "1 分钟")},
      {"half a failure does not", 60s, Do::Unfinished, 6, std::nullopt, std::nullopt},
      {"two halves do", 5s, Do::Unfinished, 6, 120s, pause_notice(6, 3, "2 分钟")},
      {"4 min", 120s, Do::Wrong, 7, 240s, pause_notice(7, 3, "4 分钟")},
      {"8 min", 240s, Do::Wrong, 8, 480s, pause_notice(8, 3, "8 分钟")},
      {"15 min, the longest", 480s, Do::Wrong, 9, 900s, pause_notice(9, 3, "15 分钟")},
      {"a restart keeps the pause", 100s, Do::Restart, 9, 800s, std::nullopt},
      {"and its length", 800s, Do::Wrong, 10, 900s, pause_notice(10, 3, "15 分钟")},
      {"a good proof ends the count", 900s, Do::Right, 0, std::nullopt, std::nullopt},
      {"the next wrong one starts afresh", 1s, Do::Wrong, 1, std::nullopt, std::nullopt},
      {"2", 1s, Do::Wrong, 2, std::nullopt, std::nullopt},
      {"3", 1s, Do::Wrong, 3, std::nullopt, std::nullopt},
      {"4", 1s, Do::Wrong, 4, std::nullopt, std::nullopt},
      {"a day later the count of pauses starts afresh, the page's number does not", 86400s, Do::Wrong, 5, std::nullopt,
       std::nullopt},
      {"6", 1s, Do::Wrong, 6, std::nullopt, std::nullopt},
      {"7", 1s, Do::Wrong, 7, std::nullopt, std::nullopt},
      {"8", 1s, Do::Wrong, 8, std::nullopt, std::nullopt},
      {"the fifth of the day", 1s, Do::Wrong, 9, 30s, pause_notice(9, 0, "30 秒")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    advance(step.wait);
    app_.clear();
    switch (step.action) {
      case Do::Wrong:
        EXPECT_EQ(prove(wrong_), V::Rejected);
        break;
      case Do::Unfinished:
        guard_->record(ProofFailure::UnfinishedStart);
        break;
      case Do::Right:
        // Accepted, from a device never let in: the host's door tells the guard.
        EXPECT_EQ(prove(key_), V::Accepted);
        guard_->good_proof();
        break;
      case Do::Restart:
        restart();
        break;
    }
    EXPECT_EQ(guard_->status().failed_attempts, step.shown);
    EXPECT_EQ(guard_->pause_left(), step.pause);
    EXPECT_EQ(notifications(), step.notice ? std::vector<std::string>{*step.notice} : std::vector<std::string>{});
    if (step.action != Do::Restart) {
      // Every outcome that changes the count tells the page.
      const auto event = last_status_event();
      ASSERT_TRUE(event.is_object());
      EXPECT_EQ(event["failedAttempts"], step.shown);
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
      if (step.pause)
        EXPECT_EQ(event["pausedUntil"], now + step.pause->count());
      else
        EXPECT_TRUE(event["pausedUntil"].is_null());
    }
  }
  EXPECT_EQ(db_.scalar("SELECT wrong_proofs || ',' || pauses || ',' || unfinished_starts FROM host_proof_failures"),
            "9,1,0");
}

TEST(ProofFailurePolicy, PausesDoubleFromHalfAMinuteToAQuarterOfAnHour) {
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> rows{
      {1, 30s}, {2, 60s}, {3, 120s}, {4, 240s}, {5, 480s}, {6, 900s}, {7, 900s}, {64, 900s}, {UINT64_MAX, 900s}};
  for (const auto& [n, pause] : rows) EXPECT_EQ(pause_length(n), pause) << n;
  EXPECT_EQ(pause_text(30s), "30 秒");
  EXPECT_EQ(pause_text(900s), "15 分钟");
  // Starts left unfinished alone: no password to change.
  EXPECT_EQ(failed_proofs_notification_body(0, 10, 30s),
            "已有 10 次未完成验证的连接请求，本机暂停接受新设备的远程连接 30 秒，连接过本机的设备不受影响。");
}

// Found by the store's fuzzer: what a step of the wall clock, a value in app.db or a day's rest
// did to the brake. Each run checks, after every step, that no pause is longer than the longest,
// that a pause ends once the longest pause has passed without a failure or a restart, and that
// a notice names the pause that holds.
TEST(ProofFailureStore, FoundCasesHold) {
  using namespace velmar::testing;
  const std::vector<ProofStep> five{wrong(), wrong(), wrong(), wrong(), wrong()};
  const auto after_five = [&five](std::vector<ProofStep> more) {
    auto steps = five;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const struct {
    const char* name;
    std::vector<ProofStep> steps;
  } cases[] = {
      {"the wall clock set back during a pause", after_five({wall_step(-7200s), pass(900s)})},
      {"the wall clock set back, then a restart", after_five({wall_step(-7200s), restart(), pass(900s)})},
      {"a pause 200 days ahead in app.db", {stored_pause(200 * 86400s), pass(900s)}},
      {"a pause 200 days ahead in app.db, read again", {stored_pause(200 * 86400s), pass(600s), restart(), pass(900s)}},
      {"a pause three days ahead", {stored_pause(259200s), pass(910s)}},
      {"a pause a day ahead", {stored_pause(86400s), pass(3600s)}},
      {"one wrong proof a day after a pause", after_five({pass(86400s), wrong()})},
      {"an unfinished start a day after a pause", after_five({pass(86400s), unfinished()})},
  };
  for (const auto& c : cases) EXPECT_EQ(run_proof_steps(c.steps), std::nullopt) << c.name;
}

// Five wrong proofs void the one-time code; the next one is issued at once and the page is told
// which generation replaced the voided one, so the card can say why the code changed.
TEST_F(ProofFailureGuardTest, AVoidedOneTimeCodeIsReplacedAtOnceAndThePageIsTold) {
  const auto view = current_one_time_password_blocking(*one_time_).value();
  auto secret = derive_one_time_secret(view.code(), kDeviceId).value();
  std::vector<std::uint8_t> wrong16(secret.bytes().begin(), secret.bytes().end());
  wrong16[0] ^= 0xFF;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(prove(wrong16), V::Rejected);
  EXPECT_TRUE(last_status_event()["renewedGeneration"].is_null());
  EXPECT_EQ(prove(wrong16), V::Rejected);
  const auto next = current_one_time_password_blocking(*one_time_).value();
  EXPECT_EQ(next.generation, view.generation + 1);
  EXPECT_EQ(last_status_event()["renewedGeneration"], next.generation);
  EXPECT_EQ(failed_proof_status_json(guard_->status()).dump(),
            R"({"failedAttempts":5,"unfinishedStarts":0,"pausedUntil":1700000030,"renewedGeneration":)" +
                std::to_string(next.generation) + "}");
  // The replacement works (once the pause the five wrong proofs started is over).
  clock_.advance(30s);
  auto next_secret = derive_one_time_secret(next.code(), kDeviceId).value();
  EXPECT_EQ(prove(next_secret.bytes()), V::Accepted);
  guard_->good_proof();
  EXPECT_EQ(guard_->status().failed_attempts, 0u);
}

}  // namespace
}  // namespace velmar::services
