/*
 * Turns an access mode into the bytes that the handshake proves knowledge of. One-time and manual
 * mode copy fixed strings set by the build, while permanent mode hashes the access password with
 * the host's device id as context. The strings are checked at compile time, so a badly formed
 * setting stops the build and not a run.
 */
#include "bin/pellock/credentials.hpp"

#include <cstdio>
#include <string>

#ifndef PELLOCK_ONE_TIME_SECRET
#error "PELLOCK_ONE_TIME_SECRET must be defined by the build"
#endif

namespace velmar::pellock {
namespace {

constexpr std::string_view kOneTimeSecret = PELLOCK_ONE_TIME_SECRET;
constexpr std::string_view kAccessPassword = PELLOCK_ACCESS_PASSWORD;
constexpr std::string_view kManualModeLabel = PELLOCK_MANUAL_MODE_LABEL;

// Also true for an empty string, so the assertions below pair it with an exact length.
constexpr bool printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}
static_assert(kOneTimeSecret.size() == 32 && printable_ascii(kOneTimeSecret));
static_assert(kAccessPassword.size() == 22 && printable_ascii(kAccessPassword));
static_assert(kManualModeLabel.size() == 26);

// Takes the characters alone, without a terminating zero: a 32-character secret gives 32 bytes.
support::SecretBuffer bytes_of(std::string_view text) {
  return support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string_view checker_one_time_secret() { return kOneTimeSecret; }
std::string_view checker_access_password() { return kAccessPassword; }
std::string_view checker_manual_mode_label() { return kManualModeLabel; }

std::expected<support::SecretBuffer, services::PermanentAccessPasswordError> derive_checker_access_key_with(
    std::string_view password, std::string_view context) {
  return services::hash_permanent_access_password(password, context);
}

std::expected<support::SecretBuffer, services::PermanentAccessPasswordError> derive_checker_access_key(
    std::string_view context) {
  return derive_checker_access_key_with(kAccessPassword, context);
}

// Only permanent mode reads `host_device_id` and can fail in its derivation.
CheckerResult<support::SecretBuffer> checker_handshake_secret(CheckerAuthMode mode, std::string_view host_device_id) {
  switch (mode) {
    case CheckerAuthMode::OneTime:
      return bytes_of(kOneTimeSecret);
    case CheckerAuthMode::Manual:
      return bytes_of(kManualModeLabel);
    case CheckerAuthMode::Permanent: {
      auto key = derive_checker_access_key(host_device_id);
      if (!key) return std::unexpected(CheckerError::typed(key.error()));
      // The key arrives in an expected with another error type, so its buffer is moved into a new
      // result.
      return std::move(*key);
    }
  }
  // Reached only by a value outside the three modes, since each case returns.
  return std::unexpected(CheckerError::message("未知认证模式"));
}

bool print_manual_approval_request(std::string_view session_id) {
  // Written directly, not as a stage line; a failed write does not withdraw the approval.
  (void)print_line("stage=manual_approval_requested session=" + std::string(session_id));
  return true;
}

}  // namespace velmar::pellock
