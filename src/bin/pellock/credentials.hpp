#pragma once
// The checker's own handshake credentials (build settings of pellock alone) and the rule by
// which host and controller turn an access mode into the same handshake secret.

#include <expected>
#include <string_view>

#include "bin/pellock/checker.hpp"
#include "services/permanent_access_password.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::pellock {

// 32 printable ASCII bytes: the secret of mode one-time.
std::string_view checker_one_time_secret();
// 22 characters that pass the permanent access password rule.
std::string_view checker_access_password();
// 26 ASCII bytes: the secret of mode manual (the approval decides there).
std::string_view checker_manual_mode_label();

// The permanent-mode key for a device id: the access password's Argon2id key in that context.
std::expected<support::SecretBuffer, services::PermanentAccessPasswordError> derive_checker_access_key(
    std::string_view context);
// Same as above for any password; the seam that shows a broken password fails both roles.
std::expected<support::SecretBuffer, services::PermanentAccessPasswordError> derive_checker_access_key_with(
    std::string_view password, std::string_view context);

// The handshake secret of a mode; host_device_id names the key of mode permanent.
CheckerResult<support::SecretBuffer> checker_handshake_secret(CheckerAuthMode mode, std::string_view host_device_id);

// Writes "stage=manual_approval_requested session=<id>" to standard output (flushed) and
// approves: the checker's host is its own approver.
bool print_manual_approval_request(std::string_view session_id);

}  // namespace velmar::pellock
