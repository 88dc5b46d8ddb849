#include "bin/pellock/credentials.hpp"

#include <gtest/gtest.h>

namespace velmar::pellock {
namespace {

using services::PermanentAccessPasswordError;
using Kind = PermanentAccessPasswordError::Kind;

// Accepts '!' to '~', so a space fails too. Bytes above 127 fail whether char is signed (below
// '!') or unsigned (above '~'). An empty text passes, hence the separate length checks.
bool printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

TEST(CheckerCredentials, SettingsHaveTheirFormsAndModesPickTheirSecrets) {
  EXPECT_EQ(checker_one_time_secret().size(), 32u);
  EXPECT_TRUE(printable_ascii(checker_one_time_secret()));
  EXPECT_EQ(checker_access_password().size(), 22u);
  EXPECT_TRUE(services::validate_permanent_access_password(checker_access_password()).has_value());
  EXPECT_EQ(checker_manual_mode_label().size(), 26u);

  const std::string host_id = "ed25519-sha256:host-a";
  // One-time and manual use their fixed texts as they are; only permanent depends on the host id.
  EXPECT_EQ(checker_handshake_secret(CheckerAuthMode::OneTime, host_id).value().view(), checker_one_time_secret());
  EXPECT_EQ(checker_handshake_secret(CheckerAuthMode::Manual, host_id).value().view(), checker_manual_mode_label());
  auto permanent = checker_handshake_secret(CheckerAuthMode::Permanent, host_id);
  ASSERT_TRUE(permanent.has_value());
  EXPECT_EQ(permanent->size(), 32u);
  // Both roles derive the same bytes for the host's id; any other context gives other bytes.
  EXPECT_EQ(derive_checker_access_key(host_id).value().view(), permanent->view());
  EXPECT_NE(derive_checker_access_key("123456789").value().view(), permanent->view());
}

// Each password breaks a different rule. "short-7" has 7 characters, one under the minimum of 8,
// while the one with the trailing blank has 18 and fails for the blank alone. The derivation hands
// on the validator's error kind.
TEST(CheckerCredentials, APasswordThatBreaksTheRuleFailsTheDerivation) {
  const std::pair<std::string, Kind> cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAA", Kind::OneTimePasswordFormat},
      {"short-7", Kind::InvalidLength},
      {"ends with a blank ", Kind::SurroundingWhitespace},
  };
  for (const auto& [password, kind] : cases) {
    auto key = derive_checker_access_key_with(password, "ed25519-sha256:host-a");
    ASSERT_FALSE(key.has_value()) << password;
    EXPECT_EQ(key.error().kind(), kind) << password;
  }
  EXPECT_EQ(diagnostic_form(derive_checker_access_key_with("short-7", "x").error()),
            "InvalidLength { minimum: 8, maximum: 64 }");
}

// Approval needs no input here: the call prints the request and returns true.
TEST(CheckerCredentials, ManualApprovalPrintsOneLineAndApproves) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(print_manual_approval_request("session-abc"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "stage=manual_approval_requested session=session-abc\n");
}

}  // namespace
}  // namespace velmar::pellock
