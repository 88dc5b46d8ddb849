/*
 * Reads the active rows of trusted_devices and refuses data that breaks the domain's rules. The
 * list function queries under the database lock and hands each row to a mapper, which reads the
 * raw columns, then interprets the JSON and the integers, then checks the rules that span fields.
 * An error at any of these stages ends the listing, and the rows gathered so far are dropped.
 */
#include "database/trusted_devices.hpp"

#include <algorithm>

#include "database/favorite_devices.hpp"
#include "database/integer_columns.hpp"
#include "domain/device_trust_error.hpp"
#include "support/utf8.hpp"

namespace velmar::database {

using domain::DeviceTrustError;
using domain::RemoteCapability;

namespace {

// An unknown name is an error, not skipped, so a stored grant is never silently narrowed. For
// example ["view_screen","view_screen","keyboard_mouse"] gives two entries, while ["view"] is
// refused. An empty array passes here; whether it is allowed depends on revoked_at, which the row
// mapper checks.
std::expected<std::vector<domain::RemoteCapability>, AppError> parse_capabilities(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return std::unexpected(AppError::json(parsed.error()));
  if (!parsed->is_array()) {
    return std::unexpected(
        AppError::json({"invalid type: " + std::string(support::json_type_name(*parsed)) + ", expected a sequence"}));
  }
  std::vector<domain::RemoteCapability> out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) {
      return std::unexpected(AppError::json(
          {"invalid type: " + std::string(support::json_type_name(item)) + ", expected a capability name"}));
    }
    auto c = domain::parse_capability_name(item.get<std::string>());
    if (!c) {
      return std::unexpected(AppError::json({"unknown variant `" + item.get<std::string>() +
                                             "`, expected one of `view_screen`, `keyboard_mouse`, `clipboard_read`, "
                                             "`clipboard_write`, `display_select`"}));
    }
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

AppError rule_broken(domain::DeviceTrustError e) {
  return AppError::invalid_input("可信设备记录无效: " + domain::display_message(e));
}

// The column numbers follow the order of the SELECT in list_trusted_devices, so the two must
// change together.
std::expected<TrustedDevice, AppError> map_trusted_device_row(const Statement& row) {
  TrustedDevice d;
  auto id = text_column(row, 0);
  if (!id) return std::unexpected(id.error());
  auto caps = text_column(row, 1);
  if (!caps) return std::unexpected(caps.error());
  auto created = integer_column(row, 2);
  if (!created) return std::unexpected(created.error());
  auto last = optional_integer_column(row, 3);
  if (!last) return std::unexpected(last.error());
  auto revoked = optional_integer_column(row, 4);
  if (!revoked) return std::unexpected(revoked.error());
  auto version = integer_column(row, 5);
  if (!version) return std::unexpected(version.error());

  // Interpretation starts after all six columns have been read, so an unreadable column is
  // reported ahead of bad JSON in the same row.
  auto parsed = parse_capabilities(*caps);
  if (!parsed) return std::unexpected(parsed.error());
  auto created_u = column_u64(*created, "created_at");
  if (!created_u) return std::unexpected(created_u.error());
  auto last_u = optional_column_u64(*last, "last_used_at");
  if (!last_u) return std::unexpected(last_u.error());
  auto revoked_u = optional_column_u64(*revoked, "revoked_at");
  if (!revoked_u) return std::unexpected(revoked_u.error());
  auto version_u = column_u64(*version, "authorization_version");
  if (!version_u) return std::unexpected(version_u.error());

  using K = domain::DeviceTrustError::Kind;
  // Trimming is just for this test: an id with text and outer white space passes and is kept as
  // stored.
  if (support::trim_unicode_white_space(*id).empty()) return std::unexpected(rule_broken(K::EmptyDeviceId));
  if (*version_u == 0) return std::unexpected(rule_broken(K::InvalidAuthorizationVersion));
  // Capabilities and revocation must agree: a revoked row holds none, and an active one holds at
  // least ViewScreen. So an active row with ["keyboard_mouse"] fails, and so does a revoked row
  // with ["view_screen"].
  if (*revoked_u && !parsed->empty()) return std::unexpected(rule_broken(K::RevokedDeviceCapabilities));
  if (!*revoked_u && std::find(parsed->begin(), parsed->end(), domain::RemoteCapability::ViewScreen) == parsed->end()) {
    return std::unexpected(rule_broken(K::MissingViewCapability));
  }
  d.device_id = std::move(*id);
  d.capabilities = std::move(*parsed);
  d.created_at = *created_u;
  d.last_used_at = *last_u;
  d.revoked_at = *revoked_u;
  d.authorization_version = *version_u;
  return d;
}

}  // namespace

std::expected<std::vector<TrustedDevice>, AppError> list_trusted_devices(Database& db) {
  // conn is declared before stmt and so outlives it: the statement is finalized while the
  // connection is still held.
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  // SQLite sorts NULL below every number, so with DESC the devices never used come last, the
  // newest created first among them.
  auto stmt = (*conn)->prepare(
      "SELECT peer_device_id, capabilities_json, created_at, last_used_at, revoked_at, authorization_version "
      "FROM trusted_devices WHERE revoked_at IS NULL ORDER BY last_used_at DESC, created_at DESC");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::vector<TrustedDevice> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(AppError::database(step.error()));
    if (!*step) break;
    auto d = map_trusted_device_row(*stmt);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace velmar::database
