#pragma once
// Whether the local user has accepted the user agreement: the state that gates every session
// start, in either role, read from app_config.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "support/json.hpp"

namespace velmar::services {

inline constexpr std::string_view kAuthorizationVersionKey = "legal.authorization.version";
inline constexpr std::string_view kAuthorizationAcceptedAtKey = "legal.authorization.accepted_at";
// The agreement version this build requires.
inline constexpr std::uint32_t kRequiredAuthorizationVersion = 1;

struct AuthorizationStatusView {
  bool authorized = false;
  std::uint32_t version = kRequiredAuthorizationVersion;
  std::optional<std::uint64_t> accepted_at;
  friend bool operator==(const AuthorizationStatusView&, const AuthorizationStatusView&) = default;
};

// {"authorized":..,"version":1,"acceptedAt":..|null}
support::Json authorization_status_json(const AuthorizationStatusView& view);

// Authorized when the stored version reads as 1 and the acceptance time as a number. Numbers
// are ASCII digits with at most one leading "+", within the type's range.
std::expected<AuthorizationStatusView, database::AppError> read_authorization_status(database::Database& db);

}  // namespace velmar::services
