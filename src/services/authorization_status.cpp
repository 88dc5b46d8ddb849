/*
 * Reads two stored settings and decides from them whether the local user's acceptance counts. Each
 * setting is fetched as text and parsed strictly, so a missing or malformed value means not
 * authorized, while a failed database read is returned as an error.
 */
#include "services/authorization_status.hpp"

#include <limits>
#include <string>

#include "database/app_config.hpp"

namespace velmar::services {

namespace {

// Digits with one optional leading "+", nothing else, not above `max`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap. With max 4294967295 and value 429496729,
    // a next digit 5 passes and 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

support::Json authorization_status_json(const AuthorizationStatusView& view) {
  support::Json out = support::Json::object();
  out["authorized"] = view.authorized;
  out["version"] = view.version;
  out["acceptedAt"] = view.accepted_at ? support::Json(*view.accepted_at) : support::Json(nullptr);
  return out;
}

std::expected<AuthorizationStatusView, database::AppError> read_authorization_status(database::Database& db) {
  auto version = database::read_app_config_value(db, kAuthorizationVersionKey);
  if (!version) return std::unexpected(version.error());
  // A parse failure gives an empty optional, which never equals the required version.
  const bool version_accepted =
      *version && read_decimal(**version, std::numeric_limits<std::uint32_t>::max()) == kRequiredAuthorizationVersion;
  auto accepted_at = database::read_app_config_value(db, kAuthorizationAcceptedAtKey);
  if (!accepted_at) return std::unexpected(accepted_at.error());
  AuthorizationStatusView view;
  if (*accepted_at) view.accepted_at = read_decimal(**accepted_at, std::numeric_limits<std::uint64_t>::max());
  // The time stays in the view even when the version does not match.
  view.authorized = version_accepted && view.accepted_at.has_value();
  return view;
}

}  // namespace velmar::services
